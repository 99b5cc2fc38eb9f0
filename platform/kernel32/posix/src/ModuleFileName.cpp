// GetModuleHandleExW and GetModuleFileNameW: a module is named by the base address the dynamic
// linker mapped it at, as Windows names a module by its image base. Both answer under the loader
// lock, so no unload can free what they read, and a module LoadLibraryW loaded is named from the
// table, by the path it was loaded by.

#include "FullPath.h"
#include "LinkerNames.h"
#include "MappedFile.h"
#include "ModuleTable.h"

#include <kxunicode/Utf.h>

#include <dlfcn.h>
#include <link.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>

namespace {

using kernel32::detail::LoaderGuard;

// The module that holds `address`, by the dynamic linker's own index of what it mapped; null for
// an address in no module or in the vDSO, which the kernel maps from no file.
const link_map* mapHolding(const void* address, const void*& base) noexcept {
    dl_find_object found{};
    if (_dl_find_object(const_cast<void*>(address), &found) != 0 || found.dlfo_link_map == nullptr) {
        return nullptr;
    }
    base = found.dlfo_map_start;
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the kernel gives the vDSO's address as a number
    if (base == reinterpret_cast<const void*>(getauxval(AT_SYSINFO_EHDR))) {
        return nullptr;
    }
    return found.dlfo_link_map;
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

// Under the loader lock. A module LoadLibraryW loaded is named by the table, and one it is loading
// (asked from its own constructors) by the path it is being loaded by; any other by the name the
// linker keeps, which is as it was opened (relative, when it was), or empty for the program.
// False for a module being unloaded, as Windows fails a question about one.
bool fileOfMap(const link_map& map, std::string& utf8Path) {
    bool unloading = false;
    if (const kernel32::detail::ModuleSlot* slot = kernel32::detail::liveSlotOf(&map, unloading)) {
        utf8Path = slot->path;
        return true;
    }
    if (unloading) {
        return false;
    }
    if (map.l_name == nullptr || map.l_name[0] == '\0') {
        utf8Path = programFile();
    } else if (const std::string* loading = kernel32::detail::NamedLoad::pathBeingLoaded(map.l_name)) {
        utf8Path = *loading;
    } else {
        utf8Path = kernel32::detail::fullPath(map.l_name);
    }
    return !utf8Path.empty();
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
    const LoaderGuard lock;
    const void* base = nullptr;
    const link_map* map = mapHolding(module, base);
    // Any other address inside a module is no handle of it, as on Windows.
    return map != nullptr && base == static_cast<const void*>(module) && fileOfMap(*map, utf8Path);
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
    const LoaderGuard lock;
    const void* base = nullptr;
    const link_map* map = mapHolding(address, base);
    bool unloading = false;
    if (map == nullptr || base == nullptr || (kernel32::detail::liveSlotOf(map, unloading) == nullptr && unloading)) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    *module = static_cast<HMODULE>(const_cast<void*>(base));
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
