#include "SystemLookup.h"

#include "SystemError.h"
#include "image/PathText.h"

#include <fl/filesystem/Path.h>
#include <kernel32/Kernel32.h>
#include <kxunicode/Utf.h>

#include <cstdint>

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
            return std::filesystem::path(std::wstring(buffer.data(), length));
        }
        buffer.resize(buffer.size() * 2);
    }
    return std::filesystem::path();
}

using IsApiSetImplementedCall = BOOL(WINAPI*)(LPCSTR contract);

// The KnownDLLs list: each value of the key names a DLL the system maps from System32 for any
// process, ahead of every folder searched. Bounded, as the key is only read.
void readKnownDlls(std::unordered_map<std::string, std::filesystem::path>& knownDlls) {
    const std::wstring system =
        systemText([](wchar_t* buffer, DWORD size) { return GetSystemDirectoryW(buffer, size); });
    if (system.empty()) {
        return;
    }
    // The predefined key is a constant the system defines as a pointer.
    const HKEY machine = HKEY_LOCAL_MACHINE; // NOLINT(performance-no-int-to-ptr)
    HKEY key = nullptr;
    if (RegOpenKeyExW(machine, L"System\\CurrentControlSet\\Control\\Session Manager\\KnownDLLs", 0, KEY_QUERY_VALUE,
                      &key) != ERROR_SUCCESS) {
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
        knownDlls.emplace(image::foldedAscii(utf8), std::filesystem::path(system) / dll);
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
        readKnownDlls(m_knownDlls);
    }
    const auto found = m_knownDlls.find(image::foldedAscii(name));
    if (found == m_knownDlls.end()) {
        return false;
    }
    file = found->second;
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

bool searchRules(const std::wstring& accessForm, bool bareName, LoadSearch search,
                 const std::filesystem::path& systemFolder, image::SearchRules& rules, ErrorCode& error) {
    const std::filesystem::path program = moduleFile(nullptr);
    const std::wstring system = !systemFolder.empty() ? systemFolder.wstring() : systemDirectory();
    if (program.empty() || system.empty()) {
        captureLastError(error);
        return false;
    }
    rules = image::SearchRules();
    const std::wstring current =
        systemText([](wchar_t* buffer, DWORD size) { return GetCurrentDirectoryW(size, buffer); });
    rules.currentFolder = current;
    if (search == LoadSearch::restricted) {
        // An absolute path: LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | DEFAULT_DIRS; a bare name: APPLICATION_DIR | SYSTEM32.
        if (!bareName) {
            rules.folders.push_back(std::filesystem::path(accessForm).parent_path());
        }
        rules.folders.push_back(program.parent_path());
        rules.folders.emplace_back(system);
        rules.unlistedFolders = !bareName;
        return true;
    }
    // LoadLibraryW's standard order with safe DLL search mode, as the system documents it.
    const std::wstring windowsFolder =
        !systemFolder.empty()
            ? systemFolder.parent_path().wstring()
            : systemText([](wchar_t* buffer, DWORD size) { return GetWindowsDirectoryW(buffer, size); });
    rules.folders.push_back(program.parent_path());
    rules.folders.emplace_back(system);
    if (!windowsFolder.empty()) {
        rules.folders.push_back(std::filesystem::path(windowsFolder) / L"System");
        rules.folders.emplace_back(windowsFolder);
    }
    if (!current.empty()) {
        rules.folders.emplace_back(current);
    }
    const std::wstring path =
        systemText([](wchar_t* buffer, DWORD size) { return GetEnvironmentVariableW(L"PATH", buffer, size); });
    std::size_t start = 0;
    while (start <= path.size() && !path.empty()) {
        const std::size_t end = std::min(path.find(L';', start), path.size());
        if (end > start) {
            rules.folders.emplace_back(path.substr(start, end - start));
        }
        start = end + 1;
    }
    return true;
}

} // namespace storage::sharedlib::windows
