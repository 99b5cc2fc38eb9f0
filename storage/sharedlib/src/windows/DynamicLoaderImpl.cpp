#include "TracedLoader.h"

#include <storage/sharedlib/Channels.h>

#include <kernel32/Kernel32.h>

#include <string_view>

namespace storage::sharedlib::windows {

namespace {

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

} // namespace

// The plain call: the system's whole search order, its error mode untouched.
constexpr LoaderProfile plainProfile{dynamicLoaderImplChannel,
                                     {loadSignature, sourceFile, loadLine},
                                     {findSignature, sourceFile, findLine},
                                     {unloadSignature, sourceFile, unloadLine},
                                     {nullptr, &LoadLibraryW},
                                     detail::LoaderSearch::Rules::plain};

template class TracedLoader<plainProfile>;

} // namespace storage::sharedlib::windows
