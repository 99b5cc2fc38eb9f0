#include <storage/sharedlib/Inspect.h>

#include "DiagnoseUnder.h"
#include "Raise.h"
#include "SystemError.h"
#include "SystemLookup.h"
#include "image/DependencyWalk.h"
#include "image/PathText.h"
#include "image/SearchOrder.h"
#include <LibraryPathForm.h>
#include <NulScan.h>
#include <SearchFlagRules.h>

#include <fl/filesystem/Path.h>
#include <kernel32/Kernel32.h>

#include <system_error>

namespace storage::sharedlib {

namespace {

using detail::LibraryPathForm;

// The values Windows gives a folder that is not there, and a path that names no folder.
constexpr std::uint32_t pathNotFound = 3;
constexpr std::uint32_t notAFolder = 267;

std::wstring accessFormOf(const Path& path) {
    return fl::filesystem::detail::make_access_form(fl::filesystem::detail::to_filesystem(path.u16string()));
}

std::string flagsRulesName(SearchFlags flags) {
    if (flags == SearchFlags::standard) {
        return "the plain rules";
    }
    return "these search flags (" + detail::searchFlagsText(flags) + ")";
}

// The Windows system folder the tree is checked against; false with `error` set when the caller's is
// not a folder.
bool systemFolderOf(const DiagnoseOptions& options, image::SystemFolderChoice& choice, ErrorCode& error) {
    std::filesystem::path named;
    if (!options.systemFolder.text().empty()) {
        std::error_code failure;
        named = std::filesystem::absolute(
            image::pathOfWide(fl::filesystem::detail::to_filesystem(options.systemFolder.u16string())), failure);
        if (failure || !std::filesystem::exists(named, failure)) {
            windows::failWith(pathNotFound, "the system folder named does not exist", error);
            return false;
        }
        if (!std::filesystem::is_directory(named, failure)) {
            windows::failWith(notAFolder, "the system folder named is not a folder", error);
            return false;
        }
    }
    choice = image::chooseSystemFolder(named, image::pathOfWide(windows::systemDirectory()), options.findWine);
    return true;
}

// The rules the options choose, for the library at `accessForm`: false with `error` set for what
// their loader refuses before any system call.
struct ChosenRules {
    SearchFlags flags = SearchFlags::standard;
    bool searched = false;
    std::string name;
};

bool rulesOf(const DiagnoseOptions& options, const std::wstring& accessForm, ChosenRules& rules, ErrorCode& error) {
    const LibraryPathForm form = detail::libraryPathForm(accessForm);
    if (options.searchFlags) {
        // What the flags loader refuses, refused alike (SearchFlagsLoaderImpl.cpp).
        rules.flags = *options.searchFlags;
        const std::string invalid = detail::invalidSearchFlags(rules.flags);
        if (!invalid.empty()) {
            windows::failWith(ERROR_INVALID_PARAMETER, invalid.c_str(), error);
            return false;
        }
        switch (detail::searchPathRefusal(rules.flags, accessForm)) {
        case detail::SearchPathRefusal::none:
            break;
        case detail::SearchPathRefusal::currentFolder:
            windows::failWith(ERROR_BAD_PATHNAME, detail::currentFolderRefusal, error);
            return false;
        case detail::SearchPathRefusal::needsFullPath:
            windows::failWith(ERROR_INVALID_PARAMETER, detail::fullPathRefusal, error);
            return false;
        }
        // Any path the flags do not refuse that is not absolute is looked for below each folder searched.
        rules.searched = form != LibraryPathForm::Absolute;
        rules.name = flagsRulesName(rules.flags);
        return true;
    }
    rules.searched = form == LibraryPathForm::BareName;
    if (options.search == LoadSearch::plain) {
        // LoadLibraryW: a relative path with a folder part is read from the current folder.
        rules.name = "the plain rules";
        return true;
    }
    if (form == LibraryPathForm::Relative) {
        windows::failWith(ERROR_BAD_PATHNAME, detail::relativePathRefusal, error);
        return false;
    }
    rules.flags = windows::restrictedSearchFlags(accessForm);
    rules.name = "the restricted rules";
    return true;
}

DiagnoseOptions optionsFor(LoadSearch search) {
    DiagnoseOptions options;
    options.search = search;
    return options;
}

DiagnoseOptions optionsFor(SearchFlags flags) {
    DiagnoseOptions options;
    options.searchFlags = flags;
    return options;
}

} // namespace

namespace windows {

SearchFlags restrictedSearchFlags(const std::wstring& accessForm) {
    // As RestrictedSearchLoaderImpl.cpp loads.
    return detail::libraryPathForm(accessForm) == LibraryPathForm::Absolute
               ? SearchFlags::dllLoadDir | SearchFlags::defaultDirs
               : SearchFlags::applicationDir | SearchFlags::system32;
}

image::SystemFolderChoice thisSystemsFolder() {
    return image::chooseSystemFolder(std::filesystem::path(), image::pathOfWide(systemDirectory()), false);
}

LoadDiagnosis diagnoseUnder(const std::wstring& accessForm, bool searched, SearchFlags flags, std::string rulesName,
                            const image::SystemFolderChoice& system, ErrorCode& error) {
    using From = LoadDiagnosis::SystemFolderFrom;
    const bool foreign = system.from == From::caller || system.from == From::wine;
    image::SearchState state;
    std::vector<std::string> notFollowed;
    constexpr SearchFlags librarySearch = SearchFlags::dllLoadDir | SearchFlags::applicationDir |
                                          SearchFlags::userDirs | SearchFlags::system32 | SearchFlags::defaultDirs;
    if (!searchState((flags & librarySearch) == SearchFlags::standard,
                     foreign ? system.folder : std::filesystem::path(), state, notFollowed, error)) {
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
    rules.systemFolderKnown = system.from != From::none;
    SystemLookup here(state.system32);
    image::ForeignSystem other(here);
    LoadDiagnosis diagnosis = image::walkDependencies(
        file, searched, rules, foreign ? static_cast<image::SystemView&>(other) : here, image::processMachine());
    diagnosis.systemFolder = image::utf8Of(system.folder);
    diagnosis.systemFolderFrom = system.from;
    return diagnosis;
}

} // namespace windows

LoadDiagnosis diagnoseLoad(const Path& path, const DiagnoseOptions& options, ErrorCode& error) {
    // Refused as the loaders refuse it: a file read only up to the NUL would be some other file.
    if (detail::containsNul(path.text().data(), path.text().size()) ||
        detail::containsNul(options.systemFolder.text().data(), options.systemFolder.text().size())) {
        windows::failWith(ERROR_INVALID_NAME, error);
        return {};
    }
    // No file has an empty name, and a walk would report one missing (the stand-in refuses it with 87,
    // Wine with 126).
    if (path.text().empty()) {
        windows::failWith(ERROR_INVALID_PARAMETER, error);
        return {};
    }
    const std::wstring accessForm = accessFormOf(path);
    ChosenRules rules;
    if (!rulesOf(options, accessForm, rules, error)) {
        return {};
    }
    image::SystemFolderChoice system;
    if (!systemFolderOf(options, system, error)) {
        return {};
    }
    return windows::diagnoseUnder(accessForm, rules.searched, rules.flags, std::move(rules.name), system, error);
}

LoadDiagnosis diagnoseLoad(const Path& path, const DiagnoseOptions& options) {
    ErrorCode error;
    LoadDiagnosis diagnosis = diagnoseLoad(path, options, error);
    if (error) {
        detail::raiseSharedLibraryException(error, path, nullptr);
    }
    return diagnosis;
}

LoadDiagnosis diagnoseLoad(const Path& path, LoadSearch search, ErrorCode& error) {
    return diagnoseLoad(path, optionsFor(search), error);
}

LoadDiagnosis diagnoseLoad(const Path& path, LoadSearch search) { return diagnoseLoad(path, optionsFor(search)); }

LoadDiagnosis diagnoseLoad(const Path& path, SearchFlags flags, ErrorCode& error) {
    return diagnoseLoad(path, optionsFor(flags), error);
}

LoadDiagnosis diagnoseLoad(const Path& path, SearchFlags flags) { return diagnoseLoad(path, optionsFor(flags)); }

} // namespace storage::sharedlib
