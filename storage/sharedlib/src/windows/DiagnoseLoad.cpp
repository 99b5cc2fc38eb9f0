#include <storage/sharedlib/Inspect.h>

#include "Raise.h"
#include "SystemError.h"
#include "SystemLookup.h"
#include "image/DependencyWalk.h"
#include <LibraryPathForm.h>

#include <fl/filesystem/Path.h>
#include <kernel32/Kernel32.h>

namespace storage::sharedlib {

LoadDiagnosis diagnoseLoad(const Path& path, LoadSearch search, ErrorCode& error) {
    const std::wstring accessForm =
        fl::filesystem::detail::make_access_form(fl::filesystem::detail::to_filesystem(path.u16string()));
    const detail::LibraryPathForm form = detail::libraryPathForm(accessForm);
    if (search == LoadSearch::restricted && form == detail::LibraryPathForm::Relative) {
        windows::failWith(ERROR_BAD_PATHNAME, detail::relativePathRefusal, error);
        return {};
    }
    const bool bareName = form == detail::LibraryPathForm::BareName;
    image::SearchRules rules;
    if (!windows::searchRules(accessForm, bareName, search, rules, error)) {
        return {};
    }
    windows::SystemLookup system;
    return image::walkDependencies(std::filesystem::path(accessForm), bareName, rules, system, image::processMachine());
}

LoadDiagnosis diagnoseLoad(const Path& path, LoadSearch search) {
    ErrorCode error;
    LoadDiagnosis diagnosis = diagnoseLoad(path, search, error);
    if (error) {
        detail::raiseSharedLibraryException(error, path, nullptr);
    }
    return diagnosis;
}

} // namespace storage::sharedlib
