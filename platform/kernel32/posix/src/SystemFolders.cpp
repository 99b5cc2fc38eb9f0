// Where the system keeps its libraries, the current folder and the environment, as kernel32 reports
// them: UTF-8 from POSIX, handed out in the caller's buffer with Windows' length rules.

#include <kernel32/Kernel32.h>

#include "LastError.h"

#include <kxunicode/Utf.h>

#include <dlfcn.h>
#include <gnu/libc-version.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

using kernel32::detail::setLastError;

// The text and its NUL when they fit: the length without the NUL. Otherwise the size they need.
DWORD handOut(const std::string& utf8, LPWSTR buffer, DWORD size) {
    std::wstring wide;
    kx::unicode::fromUtf8(utf8, wide, kx::unicode::OnInvalid::replace);
    if (wide.size() + 1 > size || buffer == nullptr) {
        return static_cast<DWORD>(wide.size() + 1);
    }
    std::wmemcpy(buffer, wide.c_str(), wide.size() + 1);
    return static_cast<DWORD>(wide.size());
}

// System32 here: the folder the C library was loaded from, as the stand-in's restricted search has it.
std::string systemFolder() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&gnu_get_libc_version), &info) == 0 || info.dli_fname == nullptr ||
        info.dli_fname[0] != '/') {
        return std::string();
    }
    std::string file = info.dli_fname;
    const std::size_t slash = file.rfind('/');
    return slash == 0 ? std::string("/") : file.substr(0, slash);
}

std::string parentOf(const std::string& folder) {
    const std::size_t slash = folder.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string("/") : folder.substr(0, slash);
}

// PATH in the form Windows gives it, folders separated by ';'. A folder whose name holds a ';' cannot be
// written in that form (Windows' loader takes no quotes), so it is left out rather than split in two.
std::string windowsSearchPath(const std::string& posix) {
    std::string windows;
    bool first = true;
    for (std::size_t start = 0; start <= posix.size();) {
        const std::size_t end = std::min(posix.find(':', start), posix.size());
        const std::string_view folder = std::string_view(posix).substr(start, end - start);
        if (folder.find(';') == std::string_view::npos) {
            windows += first ? "" : ";";
            windows += folder;
            first = false;
        }
        start = end + 1;
    }
    return windows;
}

} // namespace

extern "C" {

UINT WINAPI GetSystemDirectoryW(LPWSTR buffer, UINT size) {
    const std::string folder = systemFolder();
    if (folder.empty()) {
        setLastError(ERROR_FILE_NOT_FOUND);
        return 0;
    }
    return handOut(folder, buffer, size);
}

UINT WINAPI GetWindowsDirectoryW(LPWSTR buffer, UINT size) {
    const std::string folder = systemFolder();
    if (folder.empty()) {
        setLastError(ERROR_FILE_NOT_FOUND);
        return 0;
    }
    return handOut(parentOf(folder), buffer, size);
}

DWORD WINAPI GetCurrentDirectoryW(DWORD size, LPWSTR buffer) {
    std::vector<char> path(4096);
    while (::getcwd(path.data(), path.size()) == nullptr) {
        if (errno != ERANGE || path.size() > (1u << 20)) {
            setLastError(ERROR_PATH_NOT_FOUND);
            return 0;
        }
        path.resize(path.size() * 2);
    }
    return handOut(path.data(), buffer, size);
}

DWORD WINAPI GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size) {
    if (name == nullptr) {
        setLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::string utf8;
    kx::unicode::toUtf8(std::wstring_view(name), utf8, kx::unicode::OnInvalid::replace);
    const char* value = std::getenv(utf8.c_str());
    if (value == nullptr) {
        setLastError(ERROR_ENVVAR_NOT_FOUND);
        return 0;
    }
    return handOut(utf8 == "PATH" ? windowsSearchPath(value) : std::string(value), buffer, size);
}
}
