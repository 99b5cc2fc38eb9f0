#include "QuietErrorMode.h"
#include "TracedLoader.h"
#include <LibraryPathForm.h>

#include <storage/sharedlib/Channels.h>

#include <kernel32/Kernel32.h>

#include <string_view>

namespace storage::sharedlib::windows {

namespace {

using detail::LibraryPathForm;
using detail::libraryPathForm;
using detail::relativePathRefusal;

constexpr std::string_view sourceFile = "storage/sharedlib/src/windows/RestrictedSearchLoaderImpl";

// Fixed like the plain loader's, at the lines this loader's records have always named.
constexpr std::string_view loadSignature =
    "void *__cdecl storage::sharedlib::windows::RestrictedSearchLoaderImpl::load(const class "
    "fl::filesystem::basic_path<wchar_t,char16_t,struct fl::filesystem::detail::path_traits<wchar_t,char16_t> > "
    "&,class storage::sharedlib::ErrorCode &) const";
constexpr int loadLine = 38;

constexpr std::string_view findSignature =
    "void *__cdecl storage::sharedlib::windows::RestrictedSearchLoaderImpl::find(void *,const class "
    "std::basic_string<char,struct std::char_traits<char>,class std::allocator<char> > &,class "
    "storage::sharedlib::ErrorCode &) const";
constexpr int findLine = 43;

constexpr std::string_view unloadSignature =
    "void __cdecl storage::sharedlib::windows::RestrictedSearchLoaderImpl::unload(void *,class "
    "storage::sharedlib::ErrorCode &) const";
constexpr int unloadLine = 47;

// Never a search that includes the current folder or PATH, where anyone who can write there
// could plant a DLL of the same name: an absolute path with its dependencies from its own
// folder and the default folders, a bare name from the program's folder and System32.
constexpr DWORD absolutePathSearch = LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS;
constexpr DWORD bareNameSearch = LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32;
// Relative paths with a folder part are refused before any system call.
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

constexpr LoaderProfile restrictedSearchProfile{restrictedSearchChannel,
                                                {loadSignature, sourceFile, loadLine},
                                                {findSignature, sourceFile, findLine},
                                                {unloadSignature, sourceFile, unloadLine},
                                                {&refuseRelative, &loadRestricted},
                                                detail::LoaderSearch::Rules::restricted};

template class TracedLoader<restrictedSearchProfile>;

} // namespace storage::sharedlib::windows
