// GetModuleHandleExW and GetModuleFileNameW over dladdr: a module is named by the base address the
// dynamic linker mapped it at, as Windows names a module by its image base.

#include "MappedFile.h"

#include <kxunicode/Utf.h>

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <string_view>

namespace {

// The map that holds `address`, or null.
link_map* mapHolding(const void* address, Dl_info& info) noexcept {
    void* extra = nullptr;
    if (dladdr1(address, &info, &extra, RTLD_DL_LINKMAP) == 0) {
        return nullptr;
    }
    return static_cast<link_map*>(extra);
}

// The program's program headers, which lie in its image: the first object the linker lists is the program.
const void* programHeaders() noexcept {
    const void* headers = nullptr;
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* out) {
            *static_cast<const void**>(out) = info->dlpi_phdr;
            return 1;
        },
        &headers);
    return headers;
}

std::string programFile() {
    std::string path(256, '\0');
    for (;;) {
        const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
        if (length < 0) {
            return std::string();
        }
        if (static_cast<std::size_t>(length) < path.size()) {
            path.resize(static_cast<std::size_t>(length));
            return path;
        }
        path.resize(path.size() * 2);
    }
}

// The linker keeps a library's name as it was opened, relative when that was; the program's own map
// has an empty name. Windows gives the full path.
std::string fileOfMap(const link_map& map) {
    if (map.l_name == nullptr || map.l_name[0] == '\0') {
        return programFile();
    }
    const std::unique_ptr<char, void (*)(void*)> real(realpath(map.l_name, nullptr), &std::free);
    // A file gone since it was mapped, or the kernel's vDSO, which is no file, keeps the linker's name.
    return real != nullptr ? std::string(real.get()) : std::string(map.l_name);
}

// True with `utf8Path` set when `module` is a handle LoadLibraryW returned, a module's base
// address, or null (the program).
bool fileOfModule(HMODULE module, std::string& utf8Path) {
    if (module == nullptr) {
        utf8Path = programFile();
        return !utf8Path.empty();
    }
    if (kernel32::detail::mappedFileOf(module, utf8Path)) {
        return true;
    }
    Dl_info info{};
    const link_map* map = mapHolding(module, info);
    // Any other address inside a module is no handle of it, as on Windows.
    if (map == nullptr || info.dli_fbase != static_cast<void*>(module)) {
        return false;
    }
    utf8Path = fileOfMap(*map);
    return true;
}

// Ill-formed bytes, which a file name here may hold and a Windows one cannot, become U+FFFD.
std::wstring widen(std::string_view utf8) {
    std::wstring wide;
    wide.reserve(utf8.size());
    kx::unicode::decodeUtf8ByMaximalSubparts(utf8, [&wide](char32_t c) { wide.push_back(static_cast<wchar_t>(c)); });
    return wide;
}

} // namespace

extern "C" {

BOOL WINAPI GetModuleHandleExW(DWORD flags, LPCWSTR moduleName, HMODULE* module) {
    if (module == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    *module = nullptr;
    if (flags != (GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Windows reads a null name as the program whatever the flags.
    const void* address = moduleName != nullptr ? static_cast<const void*>(moduleName) : programHeaders();
    Dl_info info{};
    if (mapHolding(address, info) == nullptr || info.dli_fbase == nullptr) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    *module = static_cast<HMODULE>(info.dli_fbase);
    return 1;
}

DWORD WINAPI GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size) {
    std::wstring name;
    try {
        std::string utf8Path;
        if (!fileOfModule(module, utf8Path)) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return 0;
        }
        name = widen(utf8Path);
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    if (size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    if (fileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (name.size() >= size) {
        name.copy(fileName, size - 1);
        fileName[size - 1] = L'\0';
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    name.copy(fileName, name.size());
    fileName[name.size()] = L'\0';
    return static_cast<DWORD>(name.size());
}

} // extern "C"
