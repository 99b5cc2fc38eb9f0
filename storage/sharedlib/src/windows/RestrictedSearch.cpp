#include "RestrictedSearch.h"

#include <kernel32/Kernel32.h>

namespace storage::sharedlib::windows {

namespace {

bool isSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool isDriveLetter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

constexpr DWORD absolutePathSearch = LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS;
constexpr DWORD bareNameSearch = LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32;
constexpr DWORD quietErrorMode = SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX;

// The thread's own mode, never the process's: other threads keep their dialogs.
class QuietErrorMode {
public:
    QuietErrorMode() noexcept : m_set(SetThreadErrorMode(quietErrorMode, &m_previous) != 0) {}
    // Restoring succeeds and leaves the last error alone, so the load's own error survives it.
    ~QuietErrorMode() {
        if (m_set) {
            SetThreadErrorMode(m_previous, nullptr);
        }
    }
    QuietErrorMode(const QuietErrorMode&) = delete;
    QuietErrorMode& operator=(const QuietErrorMode&) = delete;

private:
    DWORD m_previous = 0;
    bool m_set;
};

bool refuseRelative(const std::wstring& accessForm, ErrorCode& error) {
    if (libraryPathForm(accessForm) != LibraryPathForm::Relative) {
        return false;
    }
    failWith(ERROR_BAD_PATHNAME, relativePathRefusal, error);
    return true;
}

HMODULE WINAPI loadRestricted(LPCWSTR accessForm) {
    const DWORD flags = libraryPathForm(accessForm) == LibraryPathForm::Absolute ? absolutePathSearch : bareNameSearch;
    const QuietErrorMode quiet;
    return LoadLibraryExW(accessForm, nullptr, flags);
}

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

SystemLoad restrictedSystemLoad() noexcept { return SystemLoad{&refuseRelative, &loadRestricted}; }

} // namespace storage::sharedlib::windows
