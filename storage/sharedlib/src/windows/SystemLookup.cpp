#include "SystemLookup.h"

#include "SystemError.h"
#include "image/PathText.h"

#include <storage/sharedlib/DllDirectory.h>

#include <fl/filesystem/Path.h>
#include <kernel32/Kernel32.h>
#include <kxunicode/Utf.h>

#include <cstdint>
#include <system_error>
#include <vector>

namespace storage::sharedlib::windows {

namespace {

std::wstring widened(const std::string& utf8) {
    std::wstring wide;
    kx::unicode::fromUtf8(utf8, wide, kx::unicode::OnInvalid::replace);
    return wide;
}

// A text the system writes into a buffer, grown until it fits; empty with the last error set on failure.
template <typename Call>
std::wstring systemText(Call call) {
    std::vector<wchar_t> buffer(260);
    for (int attempt = 0; attempt < 8; ++attempt) {
        const DWORD length = call(buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) {
            return std::wstring();
        }
        if (length < buffer.size()) {
            return std::wstring(buffer.data(), length);
        }
        buffer.resize(static_cast<std::size_t>(length) + buffer.size());
    }
    return std::wstring();
}

std::filesystem::path moduleFile(HMODULE module) {
    // GetModuleFileNameW cuts a long name to the buffer and returns its size.
    std::vector<wchar_t> buffer(260);
    for (int attempt = 0; attempt < 8; ++attempt) {
        const DWORD length = GetModuleFileNameW(module, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) {
            return std::filesystem::path();
        }
        if (length < buffer.size()) {
            return image::pathOfWide(std::wstring_view(buffer.data(), length));
        }
        buffer.resize(buffer.size() * 2);
    }
    return std::filesystem::path();
}

using IsApiSetImplementedCall = BOOL(WINAPI*)(LPCSTR contract);

// The predefined key is a constant the system defines as a pointer.
HKEY localMachine() {
    return HKEY_LOCAL_MACHINE; // NOLINT(performance-no-int-to-ptr)
}

// A DWORD value of a key under HKEY_LOCAL_MACHINE; false when the key or the value is not there, or
// the value is no DWORD.
bool machineDword(const wchar_t* subKey, const wchar_t* name, DWORD& value) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(localMachine(), subKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
        return false;
    }
    DWORD type = 0;
    DWORD data = 0;
    DWORD size = sizeof data;
    const LSTATUS status = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(&data), &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS || type != REG_DWORD || size != sizeof data) {
        return false;
    }
    value = data;
    return true;
}

// The KnownDLLs list: each value of the key names a DLL the system maps from System32 for any
// process, ahead of every folder searched. Bounded, as the key is only read.
void readKnownDlls(const std::filesystem::path& system,
                   std::unordered_map<std::string, std::filesystem::path>& knownDlls) {
    if (system.empty()) {
        return;
    }
    HKEY key = nullptr;
    if (RegOpenKeyExW(localMachine(), L"System\\CurrentControlSet\\Control\\Session Manager\\KnownDLLs", 0,
                      KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
        return;
    }
    for (DWORD index = 0; index < 4096; ++index) {
        wchar_t valueName[256];
        DWORD valueNameLength = 256;
        wchar_t data[260];
        DWORD dataLength = sizeof data;
        DWORD type = 0;
        const LSTATUS status = RegEnumValueW(key, index, valueName, &valueNameLength, nullptr, &type,
                                             reinterpret_cast<LPBYTE>(data), &dataLength);
        if (status == static_cast<LSTATUS>(ERROR_NO_MORE_ITEMS)) {
            break;
        }
        if (status != ERROR_SUCCESS || type != REG_SZ || dataLength < sizeof(wchar_t)) {
            continue;
        }
        std::wstring dll(data, dataLength / sizeof(wchar_t));
        while (!dll.empty() && dll.back() == L'\0') {
            dll.pop_back();
        }
        std::string utf8;
        kx::unicode::toUtf8(std::wstring_view(dll), utf8, kx::unicode::OnInvalid::replace);
        knownDlls.emplace(image::foldedAscii(utf8), system / image::pathOfWide(dll));
    }
    RegCloseKey(key);
}

} // namespace

bool SystemLookup::loadedFile(const std::string& name, std::filesystem::path& file) {
    HMODULE module = nullptr;
    const std::wstring wide = widened(name);
    if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, wide.c_str(), &module) == 0 ||
        module == nullptr) {
        return false;
    }
    file = moduleFile(module);
    return !file.empty();
}

image::SystemView::ApiSet SystemLookup::apiSet(const std::string& name) {
    HMODULE kernelBase = nullptr;
    if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, L"kernelbase.dll", &kernelBase) == 0) {
        return ApiSet::unknown;
    }
    const FARPROC found = GetProcAddress(kernelBase, "IsApiSetImplemented");
    if (found == nullptr) {
        return ApiSet::unknown;
    }
    std::string contract = name;
    if (contract.size() > 4 && (contract.compare(contract.size() - 4, 4, ".dll") == 0 ||
                                contract.compare(contract.size() - 4, 4, ".DLL") == 0)) {
        contract.resize(contract.size() - 4);
    }
    // The documented signature of IsApiSetImplemented, found at run time as older systems lack it.
    const auto isImplemented = reinterpret_cast<IsApiSetImplementedCall>(reinterpret_cast<void*>(found));
    return isImplemented(contract.c_str()) != 0 ? ApiSet::implemented : ApiSet::notImplemented;
}

bool SystemLookup::knownDll(const std::string& name, std::filesystem::path& file) {
    if (!m_knownDllsRead) {
        m_knownDllsRead = true;
        std::unordered_map<std::string, std::filesystem::path> listed;
        readKnownDlls(m_system32, listed);
        for (auto& entry : listed) {
            m_knownDlls.emplace(entry.first, KnownDll{std::move(entry.second)});
        }
    }
    const auto found = m_knownDlls.find(image::foldedAscii(name));
    if (found == m_knownDlls.end()) {
        return false;
    }
    KnownDll& known = found->second;
    if (known.there == KnownDll::There::unknown) {
        std::error_code error;
        known.there = std::filesystem::is_regular_file(known.file, error) ? KnownDll::There::yes : KnownDll::There::no;
    }
    if (known.there == KnownDll::There::no) {
        return false;
    }
    file = known.file;
    return true;
}

bool SystemLookup::fileIdentity(const std::filesystem::path& file, image::FileIdentity& identity) {
    // No access asked: only the file's identity is read, and nothing a reader of the file would notice.
    const std::wstring accessForm = fl::filesystem::detail::make_access_form(widened(image::utf8Of(file)));
    const HANDLE handle = CreateFileW(accessForm.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) { // NOLINT(performance-no-int-to-ptr): the system's value
        return false;
    }
    BY_HANDLE_FILE_INFORMATION information{};
    const BOOL known = GetFileInformationByHandle(handle, &information);
    CloseHandle(handle);
    if (known == 0) {
        return false;
    }
    identity.volume = information.dwVolumeSerialNumber;
    identity.index = (std::uint64_t{information.nFileIndexHigh} << 32) | information.nFileIndexLow;
    return true;
}

std::wstring systemDirectory() {
    return systemText([](wchar_t* buffer, DWORD size) { return GetSystemDirectoryW(buffer, size); });
}

bool searchState(bool standardSearch, const std::filesystem::path& systemFolder, image::SearchState& state,
                 std::vector<std::string>& notFollowed, ErrorCode& error) {
    const std::filesystem::path program = moduleFile(nullptr);
    const std::filesystem::path system = !systemFolder.empty() ? systemFolder : image::pathOfWide(systemDirectory());
    if (program.empty() || system.empty()) {
        captureLastError(error);
        return false;
    }
    state = image::SearchState();
    state.programFolder = program.parent_path();
    state.system32 = system;
    if (standardSearch && !systemFolder.empty()) {
        state.windowsFolder = systemFolder.parent_path();
    } else if (standardSearch) {
        const std::wstring windowsFolder =
            systemText([](wchar_t* buffer, DWORD size) { return GetWindowsDirectoryW(buffer, size); });
        if (!windowsFolder.empty()) {
            state.windowsFolder = image::pathOfWide(windowsFolder);
        }
    }
    state.currentFolder =
        image::pathOfWide(systemText([](wchar_t* buffer, DWORD size) { return GetCurrentDirectoryW(size, buffer); }));
    // Split after one conversion: PATH may hold thousands of folders.
    std::string path;
    kx::unicode::toUtf8(std::wstring_view(systemText([](wchar_t* buffer, DWORD size) {
                            return GetEnvironmentVariableW(L"PATH", buffer, size);
                        })),
                        path, kx::unicode::OnInvalid::replace);
    for (std::size_t start = 0; !path.empty() && start <= path.size();) {
        const std::size_t end = std::min(path.find(';', start), path.size());
        state.path.push_back(std::filesystem::u8path(path.substr(start, end - start)));
        start = end + 1;
    }
    for (const Path& folder : DllDirectory::heldFolders()) {
        state.addedFolders.push_back(std::filesystem::u8path(folder.utf8()));
    }
    // Empty when none is set, and when an empty one is: GetDllDirectoryW cannot tell them apart,
    // and Wine's search keeps the current folder for both.
    state.dllDirectory =
        image::pathOfWide(systemText([](wchar_t* buffer, DWORD size) { return GetDllDirectoryW(size, buffer); }));
    DWORD safeMode = 1;
    machineDword(L"System\\CurrentControlSet\\Control\\Session Manager", L"SafeDllSearchMode", safeMode);
    state.safeSearchMode = safeMode != 0;
    // Windows redirects every DLL to the program's .local (a folder, or beside the program for a file)
    // only with DevOverrideEnable set and when the program has no manifest; Wine never does.
    DWORD devOverride = 0;
    std::error_code ignored;
    std::filesystem::path local = program;
    local += ".local";
    if (machineDword(L"Software\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options",
                     L"DevOverrideEnable", devOverride) &&
        devOverride != 0 && std::filesystem::exists(local, ignored)) {
        notFollowed.push_back(image::utf8Of(local) +
                              " is there and DevOverrideEnable is set: Windows looks there before any other place "
                              "for every DLL unless the program has a manifest; Wine does not, nor does this "
                              "diagnosis");
    }
    return true;
}

} // namespace storage::sharedlib::windows
