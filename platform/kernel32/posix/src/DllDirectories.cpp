// AddDllDirectory, RemoveDllDirectory, SetDllDirectoryW and GetDllDirectoryW: the process's list of
// folders for LOAD_LIBRARY_SEARCH_USER_DIRS, under the loader lock, as Windows keeps it: a library's
// constructor may add a folder while it loads, and a child of fork finds the lock free.

#include "DllDirectories.h"

#include "LastError.h"
#include "ModuleTable.h"

#include <kernel32/Kernel32.h>
#include <kxunicode/Utf.h>

#include <sys/stat.h>

#include <cwchar>
#include <list>
#include <optional>

namespace kernel32::detail {

namespace {

struct AddedFolder {
    std::string utf8;
};

// A cookie is the address of its entry, which a list keeps in place while others come and go.
struct Folders {
    std::list<AddedFolder> added;
    std::optional<std::wstring> dllDirectory;
};

// Never destroyed: a library's destructor may still search or remove at exit.
Folders& folders() {
    static auto* instance = new Folders;
    return *instance;
}

DLL_DIRECTORY_COOKIE addFolder(LPCWSTR newDirectory) {
    if (newDirectory == nullptr || newDirectory[0] != L'/') {
        setLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::string utf8;
    if (kx::unicode::toUtf8(std::wstring_view(newDirectory), utf8, kx::unicode::OnInvalid::reject) !=
        kx::unicode::npos) {
        setLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    struct stat facts {};
    if (::stat(utf8.c_str(), &facts) != 0) {
        setLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    Folders& all = folders();
    const LoaderGuard guard;
    all.added.push_front(AddedFolder{std::move(utf8)});
    return &all.added.front();
}

BOOL removeFolder(DLL_DIRECTORY_COOKIE cookie) {
    Folders& all = folders();
    const LoaderGuard guard;
    for (auto it = all.added.begin(); it != all.added.end(); ++it) {
        if (&*it == cookie) {
            all.added.erase(it);
            return 1;
        }
    }
    setLastError(ERROR_INVALID_PARAMETER);
    return 0;
}

} // namespace

std::vector<std::string> userFolders() {
    Folders& all = folders();
    const LoaderGuard guard;
    std::vector<std::string> result;
    result.reserve(all.added.size() + 1);
    for (const AddedFolder& folder : all.added) {
        result.push_back(folder.utf8);
    }
    if (all.dllDirectory && !all.dllDirectory->empty()) {
        std::string utf8;
        if (kx::unicode::toUtf8(std::wstring_view(*all.dllDirectory), utf8, kx::unicode::OnInvalid::reject) ==
            kx::unicode::npos) {
            result.push_back(std::move(utf8));
        }
    }
    return result;
}

} // namespace kernel32::detail

extern "C" {

DLL_DIRECTORY_COOKIE WINAPI AddDllDirectory(LPCWSTR newDirectory) {
    try {
        return kernel32::detail::addFolder(newDirectory);
    } catch (...) {
        // Only an allocation can throw here.
        kernel32::detail::setLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

BOOL WINAPI RemoveDllDirectory(DLL_DIRECTORY_COOKIE cookie) { return kernel32::detail::removeFolder(cookie); }

BOOL WINAPI SetDllDirectoryW(LPCWSTR pathName) {
    try {
        std::optional<std::wstring> copy;
        if (pathName != nullptr) {
            copy.emplace(pathName);
        }
        auto& all = kernel32::detail::folders();
        const kernel32::detail::LoaderGuard guard;
        all.dllDirectory.swap(copy);
        return 1;
    } catch (...) {
        kernel32::detail::setLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
}

DWORD WINAPI GetDllDirectoryW(DWORD bufferLength, LPWSTR buffer) {
    auto& all = kernel32::detail::folders();
    const kernel32::detail::LoaderGuard guard;
    const std::size_t length = all.dllDirectory ? all.dllDirectory->size() : 0;
    if (length == 0) {
        if (buffer != nullptr && bufferLength > 0) {
            buffer[0] = L'\0';
        }
        return 0;
    }
    if (buffer == nullptr || length + 1 > bufferLength) {
        return static_cast<DWORD>(length + 1);
    }
    std::wmemcpy(buffer, all.dllDirectory->c_str(), length + 1);
    return static_cast<DWORD>(length);
}

} // extern "C"
