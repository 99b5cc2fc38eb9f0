#include "RestrictedSearchLoaderImpl.h"

#include "LoaderFrame.h"
#include "RestrictedSearch.h"

#include <storage/sharedlib/Loaders.h>

#include <string>
#include <string_view>

namespace storage::sharedlib::windows {

namespace {

constexpr std::string_view sourceFile = "storage/sharedlib/src/windows/RestrictedSearchLoaderImpl";

constexpr std::string_view loadSignature =
    "void *__cdecl storage::sharedlib::windows::RestrictedSearchLoaderImpl::load(const class "
    "fl::filesystem::basic_path<wchar_t,char16_t,struct fl::filesystem::detail::path_traits<wchar_t,char16_t> > "
    "&,class storage::sharedlib::ErrorCode &) const";

constexpr std::string_view findSignature =
    "void *__cdecl storage::sharedlib::windows::RestrictedSearchLoaderImpl::find(void *,const class "
    "std::basic_string<char,struct std::char_traits<char>,class std::allocator<char> > &,class "
    "storage::sharedlib::ErrorCode &) const";

constexpr std::string_view unloadSignature =
    "void __cdecl storage::sharedlib::windows::RestrictedSearchLoaderImpl::unload(void *,class "
    "storage::sharedlib::ErrorCode &) const";

} // namespace

RestrictedSearchLoaderImpl::RestrictedSearchLoaderImpl() : m_logger(std::string(restrictedSearchChannel)) {}

RestrictedSearchLoaderImpl::~RestrictedSearchLoaderImpl() = default;

void* RestrictedSearchLoaderImpl::load(const Path& libraryPath, ErrorCode& error) const {
    return frame::load(m_logger, TraceSite{loadSignature, sourceFile, __LINE__}, libraryPath, error,
                       restrictedSystemLoad());
}

void* RestrictedSearchLoaderImpl::find(void* library, const std::string& name, ErrorCode& error) const {
    return frame::find(m_logger, TraceSite{findSignature, sourceFile, __LINE__}, library, name, error);
}

void RestrictedSearchLoaderImpl::unload(void* library, ErrorCode& error) const {
    frame::unload(m_logger, TraceSite{unloadSignature, sourceFile, __LINE__}, library, error);
}

} // namespace storage::sharedlib::windows
