#pragma once

// The order a DLL search goes through, built as data from the loader's rules and the process state
// the system reads: each place once, at its first place in the order, with why it is there; and the
// folders those rules leave out, where a missing DLL may still be. Portable: the state comes in.

#include "DependencyWalk.h"

#include <storage/sharedlib/SearchFlags.h>

#include <filesystem>
#include <string>
#include <vector>

namespace storage::sharedlib::image {

// What the system reads to order a search, as the process holds it now.
struct SearchState {
    std::filesystem::path programFolder;
    std::filesystem::path system32;
    // Empty when the system cannot say; the 16-bit system folder is its System.
    std::filesystem::path windowsFolder;
    std::filesystem::path currentFolder;
    // PATH's parts as written, empty ones included, so that each keeps its number.
    std::vector<std::filesystem::path> path;
    // The folders the library's DllDirectory objects hold, newest first.
    std::vector<std::filesystem::path> addedFolders;
    // SetDllDirectoryW's, empty when none.
    std::filesystem::path dllDirectory;
    // SafeDllSearchMode: off, the current folder comes right after the program's.
    bool safeSearchMode = true;
};

// `flags` valid together (SearchFlagRules.h); `libraryFolder` the folder of a library given by its
// full path, empty for a name the search resolves. `name` is how texts call these rules ("the plain
// rules").
SearchRules searchRules(SearchFlags flags, const std::filesystem::path& libraryFolder, const SearchState& state,
                        std::string name);

// How a place reads in a list of the places searched (LoadDiagnosis::searched): its folder, or for a
// place without one, what it is.
std::string placeText(const SearchedFolder& place);

} // namespace storage::sharedlib::image
