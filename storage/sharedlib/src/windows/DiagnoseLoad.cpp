#include <storage/sharedlib/Inspect.h>

#include "Raise.h"
#include "SystemError.h"
#include "SystemLookup.h"
#include "image/DependencyWalk.h"
#include "image/PathText.h"
#include "image/SystemFolder.h"
#include <LibraryPathForm.h>
#include <NulScan.h>

#include <fl/filesystem/Path.h>
#include <kernel32/Kernel32.h>

#include <system_error>

namespace storage::sharedlib {

namespace {

// The values Windows gives a folder that is not there, and a path that names no folder.
constexpr std::uint32_t pathNotFound = 3;
constexpr std::uint32_t notAFolder = 267;

// The Windows system folder the tree is checked against; false with `error` set when the caller's is
// not a folder.
bool systemFolderOf(const DiagnoseOptions& options, image::SystemFolderChoice& choice, ErrorCode& error) {
    std::filesystem::path named;
    if (!options.systemFolder.text().empty()) {
        std::error_code failure;
        named = std::filesystem::absolute(
            std::filesystem::path(fl::filesystem::detail::to_filesystem(options.systemFolder.u16string())), failure);
        if (failure || !std::filesystem::exists(named, failure)) {
            windows::failWith(pathNotFound, "the system folder named does not exist", error);
            return false;
        }
        if (!std::filesystem::is_directory(named, failure)) {
            windows::failWith(notAFolder, "the system folder named is not a folder", error);
            return false;
        }
    }
    choice = image::chooseSystemFolder(named, windows::systemDirectory(), options.findWine);
    return true;
}

} // namespace

LoadDiagnosis diagnoseLoad(const Path& path, const DiagnoseOptions& options, ErrorCode& error) {
    // Refused as the loaders refuse it: a file read only up to the NUL would be some other file.
    if (detail::containsNul(path.text().data(), path.text().size()) ||
        detail::containsNul(options.systemFolder.text().data(), options.systemFolder.text().size())) {
        windows::failWith(ERROR_INVALID_NAME, error);
        return {};
    }
    const std::wstring accessForm =
        fl::filesystem::detail::make_access_form(fl::filesystem::detail::to_filesystem(path.u16string()));
    const detail::LibraryPathForm form = detail::libraryPathForm(accessForm);
    if (options.search == LoadSearch::restricted && form == detail::LibraryPathForm::Relative) {
        windows::failWith(ERROR_BAD_PATHNAME, detail::relativePathRefusal, error);
        return {};
    }
    image::SystemFolderChoice system;
    if (!systemFolderOf(options, system, error)) {
        return {};
    }
    using From = LoadDiagnosis::SystemFolderFrom;
    const bool foreign = system.from == From::caller || system.from == From::wine;
    const bool bareName = form == detail::LibraryPathForm::BareName;
    image::SearchRules rules;
    if (!windows::searchRules(accessForm, bareName, options.search, foreign ? system.folder : std::filesystem::path(),
                              rules, error)) {
        return {};
    }
    rules.systemFolderKnown = system.from != From::none;
    windows::SystemLookup here;
    image::ForeignSystem other(here);
    LoadDiagnosis diagnosis =
        image::walkDependencies(std::filesystem::path(accessForm), bareName, rules,
                                foreign ? static_cast<image::SystemView&>(other) : here, image::processMachine());
    diagnosis.systemFolder = image::utf8Of(system.folder);
    diagnosis.systemFolderFrom = system.from;
    return diagnosis;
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
    DiagnoseOptions options;
    options.search = search;
    return diagnoseLoad(path, options, error);
}

LoadDiagnosis diagnoseLoad(const Path& path, LoadSearch search) {
    DiagnoseOptions options;
    options.search = search;
    return diagnoseLoad(path, options);
}

} // namespace storage::sharedlib
