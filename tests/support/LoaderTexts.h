#pragma once

// What the library's loaders report that tests match, named once: the system's error codes and
// each loader's trace signatures, which log readers match and so never change.

#include <string>

namespace storage::sharedlib::testkit {

// The system's codes, as the loaders and the stand-in give them.
inline constexpr int invalidHandle = 6;       // ERROR_INVALID_HANDLE: a null handle, an empty object
inline constexpr int notEnoughMemory = 8;     // ERROR_NOT_ENOUGH_MEMORY
inline constexpr int notSupported = 50;       // ERROR_NOT_SUPPORTED: location() through a caller's loader
inline constexpr int invalidName = 123;       // ERROR_INVALID_NAME: a NUL in a path
inline constexpr int moduleNotFound = 126;    // ERROR_MOD_NOT_FOUND
inline constexpr int procedureNotFound = 127; // ERROR_PROC_NOT_FOUND
inline constexpr int badPathname = 161;       // ERROR_BAD_PATHNAME: a relative path with a folder part

// The texts a loader's trace scopes open and close with.
struct TraceSignatures {
    std::string load;
    std::string find;
    std::string unload;
};

inline const TraceSignatures plainLoaderSignatures{
    "void *__cdecl storage::sharedlib::windows::DynamicLoaderImpl::load(const class "
    "fl::filesystem::basic_path<wchar_t,char16_t,struct fl::filesystem::detail::path_traits<wchar_t,char16_t> > "
    "&,class storage::sharedlib::ErrorCode &) const",
    "void *__cdecl storage::sharedlib::windows::DynamicLoaderImpl::find(void *,const class "
    "std::basic_string<char,struct std::char_traits<char>,class std::allocator<char> > &,class "
    "storage::sharedlib::ErrorCode &) const",
    "void __cdecl storage::sharedlib::windows::DynamicLoaderImpl::unload(void *,class storage::sharedlib::ErrorCode "
    "&) const"};

inline const TraceSignatures restrictedLoaderSignatures{
    "void *__cdecl storage::sharedlib::windows::RestrictedSearchLoaderImpl::load(const class "
    "fl::filesystem::basic_path<wchar_t,char16_t,struct fl::filesystem::detail::path_traits<wchar_t,char16_t> > "
    "&,class storage::sharedlib::ErrorCode &) const",
    "void *__cdecl storage::sharedlib::windows::RestrictedSearchLoaderImpl::find(void *,const class "
    "std::basic_string<char,struct std::char_traits<char>,class std::allocator<char> > &,class "
    "storage::sharedlib::ErrorCode &) const",
    "void __cdecl storage::sharedlib::windows::RestrictedSearchLoaderImpl::unload(void *,class "
    "storage::sharedlib::ErrorCode &) const"};

inline const TraceSignatures searchFlagsLoaderSignatures{
    "void *__cdecl storage::sharedlib::windows::SearchFlagsLoaderImpl::load(const class "
    "fl::filesystem::basic_path<wchar_t,char16_t,struct fl::filesystem::detail::path_traits<wchar_t,char16_t> > "
    "&,class storage::sharedlib::ErrorCode &) const",
    "void *__cdecl storage::sharedlib::windows::SearchFlagsLoaderImpl::find(void *,const class "
    "std::basic_string<char,struct std::char_traits<char>,class std::allocator<char> > &,class "
    "storage::sharedlib::ErrorCode &) const",
    "void __cdecl storage::sharedlib::windows::SearchFlagsLoaderImpl::unload(void *,class "
    "storage::sharedlib::ErrorCode &) const"};

} // namespace storage::sharedlib::testkit
