#pragma once

// What a load with a caller's search flags refuses before the system sees it, so that the flags
// loader and a diagnosis under the same flags refuse alike: flags the system rejects together, and
// paths the chosen search would look for from the current folder.

#include <storage/sharedlib/SearchFlags.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace storage::sharedlib::detail {

// Empty when every load may go on with these flags; otherwise the message given with
// ERROR_INVALID_PARAMETER, naming the flags: LOAD_WITH_ALTERED_SEARCH_PATH beside a
// LOAD_LIBRARY_SEARCH_* flag, which the system refuses, and bits that are no search flag.
std::string invalidSearchFlags(SearchFlags flags);

enum class SearchPathRefusal {
    none,
    // ERROR_BAD_PATHNAME: the file would be looked for from the current folder or drive.
    currentFolder,
    // ERROR_INVALID_PARAMETER: LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR with a path that is not a full one.
    needsFullPath,
};

// For valid flags. A relative path with a folder part is looked for from the current folder by
// the standard search (no LOAD_LIBRARY_SEARCH_* flag), and, whatever the flags, when it is rooted,
// on a drive without a separator, or starts with a "." or ".." step; the search flags append any
// other relative path to each folder they search. A bare name is searched, never refused.
SearchPathRefusal searchPathRefusal(SearchFlags flags, std::wstring_view accessForm) noexcept;

// The texts given with each refusal.
extern const char* const currentFolderRefusal;
extern const char* const fullPathRefusal;

// The flags by the system's names ("LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32"),
// bits that are no search flag in hex, and "no search flags" for none.
std::string searchFlagsText(SearchFlags flags);

} // namespace storage::sharedlib::detail
