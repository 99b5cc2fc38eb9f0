#include "LibraryPathForm.h"

namespace storage::sharedlib::detail {

namespace {

bool isSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool isDriveLetter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

} // namespace

const char* const relativePathRefusal =
    "The specified path is invalid: a relative path with a folder part would be looked for from the current "
    "folder, so this loader takes only absolute paths and bare file names.";

LibraryPathForm libraryPathForm(std::wstring_view accessForm) noexcept {
    const std::size_t size = accessForm.size();
    if ((size >= 2 && isSeparator(accessForm[0]) && isSeparator(accessForm[1])) ||
        (size >= 3 && isDriveLetter(accessForm[0]) && accessForm[1] == L':' && isSeparator(accessForm[2])) ||
        (size >= 1 && accessForm[0] == L'/')) {
        return LibraryPathForm::Absolute;
    }
    if (accessForm.find_first_of(L"\\/:") != std::wstring_view::npos) {
        return LibraryPathForm::Relative;
    }
    return LibraryPathForm::BareName;
}

bool startsFromCurrentFolder(std::wstring_view accessForm) noexcept {
    const std::size_t size = accessForm.size();
    if (size >= 1 && isSeparator(accessForm[0])) {
        return true;
    }
    if (size >= 2 && isDriveLetter(accessForm[0]) && accessForm[1] == L':') {
        return true;
    }
    // "." or ".." before the first separator; compared unit by unit, as memcheck cannot follow glibc's wmemcmp.
    const std::size_t stepEnd = accessForm.find_first_of(L"\\/");
    return (stepEnd == 1 || stepEnd == 2) && accessForm[0] == L'.' && accessForm[stepEnd - 1] == L'.';
}

} // namespace storage::sharedlib::detail
