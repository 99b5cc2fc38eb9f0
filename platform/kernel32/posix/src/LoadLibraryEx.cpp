// LoadLibraryExW with the search flags, over LoadLibraryW: a bare name or relative path is turned
// into an absolute path here, from the folders the flags allow, so the dynamic linker never searches
// for it.

#include "DllDirectories.h"

#include <kernel32/Kernel32.h>
#include <kxunicode/Utf.h>

#include <dlfcn.h>
#include <gnu/libc-version.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr DWORD kSearchFlags = LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_APPLICATION_DIR |
                               LOAD_LIBRARY_SEARCH_USER_DIRS | LOAD_LIBRARY_SEARCH_SYSTEM32 |
                               LOAD_LIBRARY_SEARCH_DEFAULT_DIRS;

// Strict both ways: a text that does not convert names no file here, and LoadLibraryW reports it.
bool toUtf8(std::wstring_view text, std::string& out) {
    return kx::unicode::toUtf8(text, out, kx::unicode::OnInvalid::reject) == kx::unicode::npos;
}

bool toWide(std::string_view utf8, std::wstring& out) {
    return kx::unicode::fromUtf8(utf8, out, kx::unicode::OnInvalid::reject) == kx::unicode::npos;
}

std::string folderOf(std::string_view file) {
    const std::size_t slash = file.rfind('/');
    return slash == std::string_view::npos || slash == 0 ? std::string() : std::string(file.substr(0, slash));
}

// Windows' application folder: the one the program's file lies in.
std::string programFolder() {
    std::vector<char> buffer(4096);
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= buffer.size()) {
        return std::string();
    }
    return folderOf(std::string_view(buffer.data(), static_cast<std::size_t>(length)));
}

// Windows' System32: where the C library came from, and the same folder with or without "/usr",
// which is where a merged or split /usr keeps the rest of the system's libraries.
std::vector<std::string> systemFolders() {
    std::vector<std::string> folders;
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&gnu_get_libc_version), &info) == 0 || info.dli_fname == nullptr ||
        info.dli_fname[0] != '/') {
        return folders;
    }
    std::string folder = folderOf(info.dli_fname);
    if (folder.empty()) {
        return folders;
    }
    constexpr std::string_view usr = "/usr";
    std::string twin =
        folder.compare(0, usr.size() + 1, "/usr/") == 0 ? folder.substr(usr.size()) : std::string(usr) + folder;
    folders.push_back(std::move(folder));
    folders.push_back(std::move(twin));
    return folders;
}

bool isFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

HMODULE fail(DWORD code) {
    SetLastError(code);
    return nullptr;
}

// A bare name, or a relative path that each folder gets in front of it, as Windows searches both;
// its backslashes separate folders, as Windows reads them.
HMODULE loadFromFolders(LPCWSTR fileName, DWORD flags) {
    std::wstring name(fileName);
    std::replace(name.begin(), name.end(), L'\\', L'/');
    std::string utf8Name;
    if (!toUtf8(name, utf8Name)) {
        return fail(ERROR_INVALID_NAME);
    }
    std::vector<std::string> folders;
    if ((flags & (LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS)) != 0) {
        folders.push_back(programFolder());
    }
    if ((flags & (LOAD_LIBRARY_SEARCH_USER_DIRS | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS)) != 0) {
        for (std::string& folder : kernel32::detail::userFolders()) {
            folders.push_back(std::move(folder));
        }
    }
    if ((flags & (LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS)) != 0) {
        for (std::string& folder : systemFolders()) {
            folders.push_back(std::move(folder));
        }
    }
    for (const std::string& folder : folders) {
        if (folder.empty()) {
            continue;
        }
        std::string file = folder;
        file += '/';
        file += utf8Name;
        std::wstring candidate;
        if (!isFile(file) || !toWide(folder, candidate)) {
            continue;
        }
        // The first folder that holds the name decides, as on Windows, even when that copy fails to load.
        candidate += L'/';
        candidate += name;
        return LoadLibraryW(candidate.c_str());
    }
    return fail(ERROR_MOD_NOT_FOUND);
}

bool startsWithDotStep(std::wstring_view name) {
    for (const wchar_t* step : {L"./", L"../", L".\\", L"..\\"}) {
        if (name.rfind(step, 0) == 0) {
            return true;
        }
    }
    return false;
}

HMODULE loadLibraryEx(LPCWSTR fileName, HANDLE file, DWORD flags) {
    const DWORD search = flags & ~LOAD_WITH_ALTERED_SEARCH_PATH;
    if (file != nullptr || (search & ~kSearchFlags) != 0 || (search != 0 && search != flags)) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    // The altered search changes only where dependencies come from, which the dynamic linker decides.
    if (search == 0 || fileName == nullptr || fileName[0] == L'\0' || fileName[0] == L'/') {
        return LoadLibraryW(fileName);
    }
    if (startsWithDotStep(fileName)) {
        // Perhaps read from the current folder on Windows, where anyone who can write there could plant one.
        return fail(ERROR_BAD_PATHNAME);
    }
    if ((flags & LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR) != 0) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    return loadFromFolders(fileName, flags);
}

} // namespace

extern "C" {

HMODULE WINAPI LoadLibraryExW(LPCWSTR fileName, HANDLE file, DWORD flags) {
    try {
        return loadLibraryEx(fileName, file, flags);
    } catch (...) {
        // Only an allocation can throw here.
        return fail(ERROR_NOT_ENOUGH_MEMORY);
    }
}

} // extern "C"
