#include "SearchFlagRules.h"

#include "LibraryPathForm.h"

#include <cstdio>

namespace storage::sharedlib::detail {

namespace {

struct FlagName {
    SearchFlags flag;
    const char* name;
};

constexpr FlagName flagNames[] = {
    {SearchFlags::alteredSearchPath, "LOAD_WITH_ALTERED_SEARCH_PATH"},
    {SearchFlags::dllLoadDir, "LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR"},
    {SearchFlags::applicationDir, "LOAD_LIBRARY_SEARCH_APPLICATION_DIR"},
    {SearchFlags::userDirs, "LOAD_LIBRARY_SEARCH_USER_DIRS"},
    {SearchFlags::system32, "LOAD_LIBRARY_SEARCH_SYSTEM32"},
    {SearchFlags::defaultDirs, "LOAD_LIBRARY_SEARCH_DEFAULT_DIRS"},
};

constexpr SearchFlags librarySearch = SearchFlags::dllLoadDir | SearchFlags::applicationDir | SearchFlags::userDirs |
                                      SearchFlags::system32 | SearchFlags::defaultDirs;
constexpr SearchFlags knownFlags = librarySearch | SearchFlags::alteredSearchPath;

constexpr bool any(SearchFlags flags) noexcept { return flags != SearchFlags::standard; }

SearchFlags unknownBits(SearchFlags flags) noexcept {
    return static_cast<SearchFlags>(static_cast<std::uint32_t>(flags) & ~static_cast<std::uint32_t>(knownFlags));
}

} // namespace

const char* const currentFolderRefusal =
    "The specified path is invalid: under these search flags this relative path would be looked for from the "
    "current folder, where anyone who can write there could plant a file; make it absolute first.";

const char* const fullPathRefusal =
    "The parameter is incorrect: LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR takes only a full path, and this is not one.";

std::string searchFlagsText(SearchFlags flags) {
    std::string text;
    for (const FlagName& entry : flagNames) {
        if (any(flags & entry.flag)) {
            text += text.empty() ? "" : " | ";
            text += entry.name;
        }
    }
    if (const SearchFlags unknown = unknownBits(flags); any(unknown)) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%x", static_cast<unsigned>(unknown));
        text += text.empty() ? "" : " | ";
        text += hex;
    }
    return text.empty() ? "no search flags" : text;
}

std::string invalidSearchFlags(SearchFlags flags) {
    if (const SearchFlags unknown = unknownBits(flags); any(unknown)) {
        return "The parameter is incorrect: " + searchFlagsText(unknown) +
               " is no search flag; a flags loader takes LOAD_LIBRARY_SEARCH_* flags or "
               "LOAD_WITH_ALTERED_SEARCH_PATH.";
    }
    if (any(flags & SearchFlags::alteredSearchPath) && any(flags & librarySearch)) {
        return "The parameter is incorrect: LOAD_WITH_ALTERED_SEARCH_PATH cannot be combined with " +
               searchFlagsText(flags & librarySearch) + ".";
    }
    return std::string();
}

SearchPathRefusal searchPathRefusal(SearchFlags flags, std::wstring_view accessForm) noexcept {
    const LibraryPathForm form = libraryPathForm(accessForm);
    if (form == LibraryPathForm::Absolute) {
        return SearchPathRefusal::none;
    }
    const bool searchFlags = any(flags & librarySearch);
    if (form == LibraryPathForm::Relative && (!searchFlags || startsFromCurrentFolder(accessForm))) {
        return SearchPathRefusal::currentFolder;
    }
    return any(flags & SearchFlags::dllLoadDir) ? SearchPathRefusal::needsFullPath : SearchPathRefusal::none;
}

} // namespace storage::sharedlib::detail
