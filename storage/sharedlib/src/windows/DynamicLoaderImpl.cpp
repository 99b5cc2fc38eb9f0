#include "DynamicLoaderImpl.h"

#include "LoaderFrame.h"

#include <storage/sharedlib/Loaders.h>

#include <kernel32/Kernel32.h>

#include <string>
#include <string_view>

namespace storage::sharedlib::windows {

namespace {

constexpr const char* channelName = dynamicLoaderImplChannel;
constexpr std::string_view sourceFile = "storage/sharedlib/src/windows/DynamicLoaderImpl";

// Fixed texts and line numbers, not the compiler's or this file's: log readers match them, so they never follow the
// code.
constexpr std::string_view loadSignature =
    "void *__cdecl storage::sharedlib::windows::DynamicLoaderImpl::load(const class "
    "fl::filesystem::basic_path<wchar_t,char16_t,struct fl::filesystem::detail::path_traits<wchar_t,char16_t> > "
    "&,class storage::sharedlib::ErrorCode &) const";
constexpr int loadLine = 104;

constexpr std::string_view findSignature =
    "void *__cdecl storage::sharedlib::windows::DynamicLoaderImpl::find(void *,const class "
    "std::basic_string<char,struct std::char_traits<char>,class std::allocator<char> > &,class "
    "storage::sharedlib::ErrorCode &) const";
constexpr int findLine = 123;

constexpr std::string_view unloadSignature =
    "void __cdecl storage::sharedlib::windows::DynamicLoaderImpl::unload(void *,class storage::sharedlib::ErrorCode "
    "&) const";
constexpr int unloadLine = 140;

constexpr TraceSite loadSite{loadSignature, sourceFile, loadLine};
constexpr TraceSite findSite{findSignature, sourceFile, findLine};
constexpr TraceSite unloadSite{unloadSignature, sourceFile, unloadLine};

// The plain call: the system's whole search order, its error mode untouched.
const SystemLoad plainLoad{nullptr, &LoadLibraryW};

} // namespace

DynamicLoaderImpl::DynamicLoaderImpl() : m_logger(std::string(channelName)) {}

DynamicLoaderImpl::~DynamicLoaderImpl() = default;

void* DynamicLoaderImpl::load(const Path& libraryPath, ErrorCode& error) const {
    return frame::load(m_logger, loadSite, libraryPath, error, plainLoad);
}

void* DynamicLoaderImpl::find(void* library, const std::string& name, ErrorCode& error) const {
    return frame::find(m_logger, findSite, library, name, error);
}

void DynamicLoaderImpl::unload(void* library, ErrorCode& error) const {
    frame::unload(m_logger, unloadSite, library, error);
}

} // namespace storage::sharedlib::windows
