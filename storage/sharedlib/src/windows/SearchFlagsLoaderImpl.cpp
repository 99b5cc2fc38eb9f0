#include "SearchFlagsLoaderImpl.h"

#include "QuietErrorMode.h"
#include "SystemError.h"
#include <SearchFlagRules.h>

#include <storage/sharedlib/Channels.h>

#include <string_view>

namespace storage::sharedlib::windows {

namespace {

using detail::SearchPathRefusal;

constexpr std::string_view sourceFile = "storage/sharedlib/src/windows/SearchFlagsLoaderImpl";

// Fixed texts, and the lines where they first stood here, as the other loaders' are: log readers match
// them, so they never follow the code.
constexpr std::string_view loadSignature =
    "void *__cdecl storage::sharedlib::windows::SearchFlagsLoaderImpl::load(const class "
    "fl::filesystem::basic_path<wchar_t,char16_t,struct fl::filesystem::detail::path_traits<wchar_t,char16_t> > "
    "&,class storage::sharedlib::ErrorCode &) const";
constexpr int loadLine = 20;

constexpr std::string_view findSignature =
    "void *__cdecl storage::sharedlib::windows::SearchFlagsLoaderImpl::find(void *,const class "
    "std::basic_string<char,struct std::char_traits<char>,class std::allocator<char> > &,class "
    "storage::sharedlib::ErrorCode &) const";
constexpr int findLine = 26;

constexpr std::string_view unloadSignature =
    "void __cdecl storage::sharedlib::windows::SearchFlagsLoaderImpl::unload(void *,class "
    "storage::sharedlib::ErrorCode &) const";
constexpr int unloadLine = 32;

// The base's own load, which the flags loader replaces, is the standard search.
HMODULE WINAPI loadStandard(LPCWSTR accessForm) {
    const QuietErrorMode quiet;
    return LoadLibraryExW(accessForm, nullptr, 0);
}

static_assert(static_cast<DWORD>(SearchFlags::alteredSearchPath) == LOAD_WITH_ALTERED_SEARCH_PATH &&
                  static_cast<DWORD>(SearchFlags::dllLoadDir) == LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR &&
                  static_cast<DWORD>(SearchFlags::applicationDir) == LOAD_LIBRARY_SEARCH_APPLICATION_DIR &&
                  static_cast<DWORD>(SearchFlags::userDirs) == LOAD_LIBRARY_SEARCH_USER_DIRS &&
                  static_cast<DWORD>(SearchFlags::system32) == LOAD_LIBRARY_SEARCH_SYSTEM32 &&
                  static_cast<DWORD>(SearchFlags::defaultDirs) == LOAD_LIBRARY_SEARCH_DEFAULT_DIRS,
              "SearchFlags are the system's own values");

} // namespace

constexpr LoaderProfile searchFlagsProfile{searchFlagsChannel,
                                           {loadSignature, sourceFile, loadLine},
                                           {findSignature, sourceFile, findLine},
                                           {unloadSignature, sourceFile, unloadLine},
                                           {nullptr, &loadStandard},
                                           detail::LoaderSearch::Rules::flags};

template class TracedLoader<searchFlagsProfile>;

FlaggedLoad::FlaggedLoad(SearchFlags flags) : m_flags(flags), m_invalid(detail::invalidSearchFlags(flags)) {}

HMODULE FlaggedLoad::call(LPCWSTR accessForm) const {
    const QuietErrorMode quiet;
    return LoadLibraryExW(accessForm, nullptr, static_cast<DWORD>(m_flags));
}

bool refuses(const FlaggedLoad& system, const std::wstring& accessForm, ErrorCode& error) {
    if (BOOST_UNLIKELY(!system.m_invalid.empty())) {
        failWith(ERROR_INVALID_PARAMETER, system.m_invalid.c_str(), error);
        return true;
    }
    switch (detail::searchPathRefusal(system.m_flags, accessForm)) {
    case SearchPathRefusal::none:
        return false;
    case SearchPathRefusal::currentFolder:
        failWith(ERROR_BAD_PATHNAME, detail::currentFolderRefusal, error);
        return true;
    case SearchPathRefusal::needsFullPath:
        failWith(ERROR_INVALID_PARAMETER, detail::fullPathRefusal, error);
        return true;
    }
    return false;
}

SearchFlagsLoaderImpl::SearchFlagsLoaderImpl(SearchFlags flags) : m_system(flags) {
    // The base enrolled its own class while it was being made; this object's class is this one.
    detail::enrolOwnLoaderClass(*this, &extensionOf);
}

void* SearchFlagsLoaderImpl::load(const Path& libraryPath, ErrorCode& error) const {
    if (BOOST_UNLIKELY(frame::opensTraced(m_logger))) {
        return frame::traced<&frame::load<frame::OpenTrace<false>, FlaggedLoad>>(m_logger, searchFlagsProfile.load,
                                                                                 libraryPath, error, m_system);
    }
    return frame::load<frame::NoTrace>(m_logger, searchFlagsProfile.load, libraryPath, error, m_system);
}

} // namespace storage::sharedlib::windows
