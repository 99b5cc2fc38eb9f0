#include "Fixtures.h"
#include "Platform.h"

#include <kernel32/Kernel32.h>

#if !defined(_WIN32)
#include <dlfcn.h>
#endif

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <random>
#include <vector>

#if defined(_WIN32)
#include "../fixtures/FixtureExport.h"

// What a look-up through a null module would find: Windows reads that module as the program.
extern "C" FIXTURE_EXPORT int kx_test_program_symbol() { return 42; }
#endif

namespace storage::sharedlib::testkit {

namespace {

#if defined(_WIN32)
// A cross build names its fixtures by their paths on the build machine, which a program
// under Wine reaches through a drive that Wine maps onto them.
std::filesystem::path buildMachinePath(const char* utf8) {
    using ToDos = WCHAR*(CDECL*)(LPCSTR);
    const HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
    FARPROC proc = kernel32 != nullptr ? GetProcAddress(kernel32, "wine_get_dos_file_name") : nullptr;
    if (utf8[0] != '/' || proc == nullptr) {
        return std::filesystem::u8path(utf8);
    }
    const auto toDos = reinterpret_cast<ToDos>(reinterpret_cast<void*>(proc));
    WCHAR* dos = toDos(utf8);
    if (dos == nullptr) {
        return std::filesystem::u8path(utf8);
    }
    std::filesystem::path converted(dos);
    HeapFree(GetProcessHeap(), 0, dos);
    return converted;
}
#else
std::filesystem::path buildMachinePath(const char* utf8) { return utf8; }
#endif

} // namespace

bool underWine() {
#if defined(_WIN32)
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
    return false;
#endif
}

std::string systemText(std::uint32_t code) {
    // Forgets the stand-in's remembered reason, which it would add to the text.
    SetLastError(ERROR_SUCCESS);
    std::vector<WCHAR> buffer(4096);
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                                        buffer.data(), static_cast<DWORD>(buffer.size()), nullptr);
    std::string text = fl::filesystem::detail::wideToUtf8(std::wstring_view(buffer.data(), length));
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
        text.pop_back();
    }
    return text;
}

std::string programSymbol() { return onWindows ? "kx_test_program_symbol" : "malloc"; }

bool programFinds(const std::string& name) {
#if defined(_WIN32)
    return GetProcAddress(nullptr, name.c_str()) != nullptr;
#else
    return dlsym(RTLD_DEFAULT, name.c_str()) != nullptr;
#endif
}

void endProcessNow(int status) {
#if defined(_WIN32)
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
#endif
    std::_Exit(status);
}

namespace {

#if defined(_WIN32)
// MinGW programs link msvcrt.dll unless built for the universal CRT.
const wchar_t* const cLibraries[] = {L"msvcrt.dll", L"ucrtbase.dll"};

HMODULE cLibrary(std::string* name) {
    for (const wchar_t* candidate : cLibraries) {
        if (const HMODULE module = GetModuleHandleW(candidate)) {
            if (name != nullptr) {
                *name = std::filesystem::path(candidate).u8string();
            }
            return module;
        }
    }
    return nullptr;
}
#endif

} // namespace

const void* cLibraryAddress() {
#if defined(_WIN32)
    const HMODULE module = cLibrary(nullptr);
    return module != nullptr ? reinterpret_cast<const void*>(GetProcAddress(module, "strlen")) : nullptr;
#else
    // A function no sanitizer replaces, so the address is the C library's own.
    return dlsym(RTLD_DEFAULT, "gnu_get_libc_version");
#endif
}

std::string cLibraryFileName() {
#if defined(_WIN32)
    std::string name;
    cLibrary(&name);
    return name;
#else
    return "libc.so.6";
#endif
}

TempDir::TempDir(const std::filesystem::path& parent) {
    static std::atomic<unsigned> serial{0};
    std::random_device seed;
    m_path = parent / ("kxsharedlib-test-" + std::to_string(seed()) + "-" + std::to_string(serial++));
    std::filesystem::create_directories(m_path);
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(fileSystemForm(m_path), ignored);
}

std::filesystem::path TempDir::write(const std::string& name, const std::string& content) const {
    auto file = m_path / std::filesystem::u8path(name);
    std::ofstream(fileSystemForm(file), std::ios::binary) << content;
    return file;
}

std::filesystem::path TempDir::copy(const std::filesystem::path& from, const std::string& name) const {
    auto file = m_path / std::filesystem::u8path(name);
    std::filesystem::copy_file(fileSystemForm(from), fileSystemForm(file),
                               std::filesystem::copy_options::overwrite_existing);
    return file;
}

std::filesystem::path TempDir::makeFolders(const std::string& name) const {
    auto folder = m_path / std::filesystem::u8path(name);
#if defined(_WIN32)
    // create_directories would walk up to the "\\?\" root itself; each level is made here.
    std::filesystem::path level;
    for (const auto& part : std::filesystem::u8path(name)) {
        level = level.empty() ? m_path / part : level / part;
        CreateDirectoryW(fileSystemForm(level).c_str(), nullptr);
    }
#else
    std::filesystem::create_directories(folder);
#endif
    return folder;
}

std::filesystem::path pluginFixture() { return buildMachinePath(KX_FIXTURE_PLUGIN); }
std::filesystem::path locationAtLoadFixture() { return buildMachinePath(KX_FIXTURE_LOCATION_AT_LOAD); }
std::filesystem::path unresolvedFixture() { return buildMachinePath(KX_FIXTURE_UNRESOLVED); }
std::filesystem::path needsMissingFixture() { return buildMachinePath(KX_FIXTURE_NEEDS_MISSING); }
std::filesystem::path unloadCallbackFixture() { return buildMachinePath(KX_FIXTURE_UNLOAD_CALLBACK); }
std::filesystem::path errorModeFixture() { return buildMachinePath(KX_FIXTURE_ERROR_MODE); }
std::filesystem::path widgetFixture() { return buildMachinePath(KX_FIXTURE_WIDGET); }

std::filesystem::path fromBuildMachine(const char* utf8) { return buildMachinePath(utf8); }

#if defined(_WIN32)
std::filesystem::path programFolder() {
    std::vector<WCHAR> buffer(32768);
    const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    return std::filesystem::path(std::wstring(buffer.data(), length)).parent_path();
}

std::filesystem::path systemFolder() {
    WCHAR buffer[MAX_PATH];
    const UINT length = GetSystemDirectoryW(buffer, MAX_PATH);
    return length == 0 || length >= MAX_PATH ? std::filesystem::path()
                                             : std::filesystem::path(std::wstring(buffer, length));
}

std::filesystem::path plugFixture() { return buildMachinePath(KX_FIXTURE_PLUG); }
std::filesystem::path ordinalsFixture() { return buildMachinePath(KX_FIXTURE_ORDINALS); }
std::filesystem::path genuineDepFixture() { return buildMachinePath(KX_FIXTURE_DEP_GENUINE); }
std::filesystem::path plantedDepFixture() { return buildMachinePath(KX_FIXTURE_DEP_PLANTED); }
#else
std::filesystem::path programFolder() { return std::filesystem::canonical("/proc/self/exe").parent_path(); }

std::filesystem::path plantedFixture() { return KX_FIXTURE_PLANTED; }
#endif

} // namespace storage::sharedlib::testkit
