#pragma once

// The loader with a caller's own search flags: the traced loader on its own channel, whose load
// hands LoadLibraryExW the flags it was made with. It refuses, before any system call, the flags
// the system rejects together and the paths those flags would look for from the current folder
// (SearchFlagRules.h), and loads with the calling thread's hard-error dialogs off. Its flags never
// change, so it serves any number of threads, and a diagnosis may read them from any thread.

#include "TracedLoader.h"

#include <storage/sharedlib/SearchFlags.h>

#include <kernel32/Kernel32.h>

#include <string>

namespace storage::sharedlib::windows {

// How the flags loader asks the system, for the frame's load.
class FlaggedLoad {
public:
    explicit FlaggedLoad(SearchFlags flags);

    SearchFlags flags() const noexcept { return m_flags; }
    HMODULE call(LPCWSTR accessForm) const;
    friend bool refuses(const FlaggedLoad& system, const std::wstring& accessForm, ErrorCode& error);

private:
    SearchFlags m_flags;
    // Set for flags that fail every load: the message naming them.
    std::string m_invalid;
};

extern const LoaderProfile searchFlagsProfile;
extern template class TracedLoader<searchFlagsProfile>;

class SearchFlagsLoaderImpl final : public TracedLoader<searchFlagsProfile> {
public:
    explicit SearchFlagsLoaderImpl(SearchFlags flags);

    void* load(const Path& libraryPath, ErrorCode& error) const override;

    SearchFlags flags() const noexcept { return m_system.flags(); }
    detail::LoaderSearch search() const noexcept override {
        return {detail::LoaderSearch::Rules::flags, m_system.flags()};
    }

private:
    const FlaggedLoad m_system;
};

} // namespace storage::sharedlib::windows
