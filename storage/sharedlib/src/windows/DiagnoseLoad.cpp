#include <storage/sharedlib/Inspect.h>

#include "DiagnoseUnder.h"
#include "Raise.h"
#include "SystemError.h"
#include "SystemLookup.h"
#include "image/DependencyWalk.h"
#include "image/PathText.h"
#include "image/SearchOrder.h"
#include <LibraryPathForm.h>
#include <SearchFlagRules.h>

#include <fl/filesystem/Path.h>
#include <kernel32/Kernel32.h>

namespace storage::sharedlib {

namespace {

using detail::LibraryPathForm;

std::wstring accessFormOf(const Path& path) {
    return fl::filesystem::detail::make_access_form(fl::filesystem::detail::to_filesystem(path.u16string()));
}

std::string flagsRulesName(SearchFlags flags) {
    if (flags == SearchFlags::standard) {
        return "the plain rules";
    }
    return "these search flags (" + detail::searchFlagsText(flags) + ")";
}

} // namespace

namespace windows {

LoadDiagnosis diagnoseUnder(const std::wstring& accessForm, bool searched, SearchFlags flags, std::string rulesName,
                            ErrorCode& error) {
    image::SearchState state;
    std::vector<std::string> notFollowed;
    constexpr SearchFlags librarySearch = SearchFlags::dllLoadDir | SearchFlags::applicationDir |
                                          SearchFlags::userDirs | SearchFlags::system32 | SearchFlags::defaultDirs;
    if (!searchState((flags & librarySearch) == SearchFlags::standard, state, notFollowed, error)) {
        return {};
    }
    const std::filesystem::path file = image::pathOfWide(accessForm);
    // The folder of a library named by its path; one read from the current folder is there too.
    std::filesystem::path libraryFolder;
    if (detail::libraryPathForm(accessForm) == LibraryPathForm::Absolute) {
        libraryFolder = file.parent_path();
    } else if (!searched) {
        libraryFolder = (state.currentFolder / file).lexically_normal().parent_path();
    }
    image::SearchRules rules = image::searchRules(flags, libraryFolder, state, std::move(rulesName));
    rules.notFollowed = std::move(notFollowed);
    SystemLookup system(state.system32);
    return image::walkDependencies(file, searched, rules, system, image::processMachine());
}

} // namespace windows

LoadDiagnosis diagnoseLoad(const Path& path, LoadSearch search, ErrorCode& error) {
    const std::wstring accessForm = accessFormOf(path);
    const LibraryPathForm form = detail::libraryPathForm(accessForm);
    if (search == LoadSearch::plain) {
        // LoadLibraryW: a relative path with a folder part is read from the current folder.
        return windows::diagnoseUnder(accessForm, form == LibraryPathForm::BareName, SearchFlags::standard,
                                      "the plain rules", error);
    }
    if (form == LibraryPathForm::Relative) {
        windows::failWith(ERROR_BAD_PATHNAME, detail::relativePathRefusal, error);
        return {};
    }
    // The restricted loader's flags (RestrictedSearchLoaderImpl.cpp).
    const SearchFlags flags = form == LibraryPathForm::Absolute ? SearchFlags::dllLoadDir | SearchFlags::defaultDirs
                                                                : SearchFlags::applicationDir | SearchFlags::system32;
    return windows::diagnoseUnder(accessForm, form == LibraryPathForm::BareName, flags, "the restricted rules", error);
}

LoadDiagnosis diagnoseLoad(const Path& path, LoadSearch search) {
    ErrorCode error;
    LoadDiagnosis diagnosis = diagnoseLoad(path, search, error);
    if (error) {
        detail::raiseSharedLibraryException(error, path, nullptr);
    }
    return diagnosis;
}

LoadDiagnosis diagnoseLoad(const Path& path, SearchFlags flags, ErrorCode& error) {
    // What the flags loader refuses, refused alike (SearchFlagsLoaderImpl.cpp).
    const std::string invalid = detail::invalidSearchFlags(flags);
    if (!invalid.empty()) {
        windows::failWith(ERROR_INVALID_PARAMETER, invalid.c_str(), error);
        return {};
    }
    const std::wstring accessForm = accessFormOf(path);
    switch (detail::searchPathRefusal(flags, accessForm)) {
    case detail::SearchPathRefusal::none:
        break;
    case detail::SearchPathRefusal::currentFolder:
        windows::failWith(ERROR_BAD_PATHNAME, detail::currentFolderRefusal, error);
        return {};
    case detail::SearchPathRefusal::needsFullPath:
        windows::failWith(ERROR_INVALID_PARAMETER, detail::fullPathRefusal, error);
        return {};
    }
    // Any path the flags do not refuse that is not absolute is looked for below each folder searched.
    const bool searched = detail::libraryPathForm(accessForm) != LibraryPathForm::Absolute;
    return windows::diagnoseUnder(accessForm, searched, flags, flagsRulesName(flags), error);
}

LoadDiagnosis diagnoseLoad(const Path& path, SearchFlags flags) {
    ErrorCode error;
    LoadDiagnosis diagnosis = diagnoseLoad(path, flags, error);
    if (error) {
        detail::raiseSharedLibraryException(error, path, nullptr);
    }
    return diagnosis;
}

} // namespace storage::sharedlib
