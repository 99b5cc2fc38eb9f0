#pragma once

// The search rules a caller asks searchFlagsLoader() for: LoadLibraryExW's flags, with the system's
// own values, combined with |. A plain value. Which combinations a load refuses is said in Loaders.h.

#include <cstdint>

namespace storage::sharedlib {

enum class SearchFlags : std::uint32_t {
    // No flag: LoadLibraryW's standard search (the program's folder, System32, the Windows folder,
    // the current folder, PATH; SetDllDirectoryW's folder in place of the current one when set).
    standard = 0,
    // LOAD_WITH_ALTERED_SEARCH_PATH: the standard search, with an absolute path's own folder in
    // place of the program's for its dependencies. Takes no LOAD_LIBRARY_SEARCH_* flag beside it.
    alteredSearchPath = 0x00000008,
    // LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR: the library's own folder, for its dependencies; takes only a
    // full path.
    dllLoadDir = 0x00000100,
    // LOAD_LIBRARY_SEARCH_APPLICATION_DIR: the program's folder.
    applicationDir = 0x00000200,
    // LOAD_LIBRARY_SEARCH_USER_DIRS: the folders added with AddDllDirectory (DllDirectory.h), then
    // SetDllDirectoryW's.
    userDirs = 0x00000400,
    // LOAD_LIBRARY_SEARCH_SYSTEM32: System32.
    system32 = 0x00000800,
    // LOAD_LIBRARY_SEARCH_DEFAULT_DIRS: applicationDir | userDirs | system32.
    defaultDirs = 0x00001000,
};

constexpr SearchFlags operator|(SearchFlags a, SearchFlags b) noexcept {
    return static_cast<SearchFlags>(static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b));
}

constexpr SearchFlags operator&(SearchFlags a, SearchFlags b) noexcept {
    return static_cast<SearchFlags>(static_cast<std::uint32_t>(a) & static_cast<std::uint32_t>(b));
}

constexpr SearchFlags& operator|=(SearchFlags& a, SearchFlags b) noexcept { return a = a | b; }

// Whether `flags` holds every flag of `wanted`.
constexpr bool hasAll(SearchFlags flags, SearchFlags wanted) noexcept { return (flags & wanted) == wanted; }

} // namespace storage::sharedlib
