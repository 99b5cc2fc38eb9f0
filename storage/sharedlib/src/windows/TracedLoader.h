#pragma once

// The library's loader over LoadLibraryW or LoadLibraryExW, GetProcAddress and FreeLibrary, each
// call traced on a logger of the loader's own. A profile holds what tells one loader from another:
// its channel, its trace sites and how it asks the system to load. It holds no other state, so
// one loader serves any number of threads at once.

#include "LoaderFrame.h"
#include "ModuleLocation.h"
#include <LoaderExtension.h>

#include <storage/sharedlib/DynamicLoader.h>

#include <foundation/log/DiagnosticLogger.h>

#include <string>

namespace storage::sharedlib::windows {

struct LoaderProfile {
    const char* channel;
    TraceSite load;
    TraceSite find;
    TraceSite unload;
    SystemLoad system;
    // The rules `system` searches by, for a diagnosis of a failed load.
    detail::LoaderSearch::Rules rules;
};

// A template over its profile, so that each profile's values are constants in its loader's code
// and the logger stays the loader's only member. A loader with state of its own (the flags loader)
// derives from it and loads its own way.
template <const LoaderProfile& Profile>
class TracedLoader : public DynamicLoader, public detail::LoaderExtension {
public:
    TracedLoader();

    void* load(const Path& libraryPath, ErrorCode& error) const override;
    void* find(void* library, const std::string& name, ErrorCode& error) const override;
    void unload(void* library, ErrorCode& error) const override;
    ~TracedLoader() override;

    Path moduleFile(void* library, ErrorCode& error) const override;
    void* findOrdinal(void* library, Ordinal ordinal, ErrorCode& error) const override;
    detail::LoaderSearch search() const noexcept override;

protected:
    // A derived loader is a class of its own to the core, and enrols itself with this cast too.
    static const detail::LoaderExtension& extensionOf(const DynamicLoader& loader) {
        return static_cast<const TracedLoader&>(loader);
    }

    mutable foundation::log::basic_diagnostic_logger<char> m_logger;
};

template <const LoaderProfile& Profile>
TracedLoader<Profile>::TracedLoader() : m_logger(std::string(Profile.channel)) {
    detail::enrolOwnLoaderClass(*this, &extensionOf);
}

template <const LoaderProfile& Profile>
TracedLoader<Profile>::~TracedLoader() = default;

template <const LoaderProfile& Profile>
void* TracedLoader<Profile>::load(const Path& libraryPath, ErrorCode& error) const {
    if (BOOST_UNLIKELY(frame::opensTraced(m_logger))) {
        return frame::traced<&frame::load<frame::OpenTrace<false>>>(m_logger, Profile.load, libraryPath, error,
                                                                    Profile.system);
    }
    return frame::load<frame::NoTrace>(m_logger, Profile.load, libraryPath, error, Profile.system);
}

template <const LoaderProfile& Profile>
void* TracedLoader<Profile>::find(void* library, const std::string& name, ErrorCode& error) const {
    if (BOOST_UNLIKELY(frame::opensTraced(m_logger))) {
        return frame::traced<&frame::find<frame::OpenTrace<false>>>(m_logger, Profile.find, library, name, error);
    }
    return frame::find<frame::NoTrace>(m_logger, Profile.find, library, name, error);
}

template <const LoaderProfile& Profile>
void TracedLoader<Profile>::unload(void* library, ErrorCode& error) const {
    if (BOOST_UNLIKELY(frame::opensTraced(m_logger))) {
        frame::traced<&frame::unload<frame::OpenTrace<true>>>(m_logger, Profile.unload, library, error);
        return;
    }
    frame::unload<frame::NoTrace>(m_logger, Profile.unload, library, error);
}

template <const LoaderProfile& Profile>
Path TracedLoader<Profile>::moduleFile(void* library, ErrorCode& error) const {
    return windows::moduleFile(library, error);
}

template <const LoaderProfile& Profile>
void* TracedLoader<Profile>::findOrdinal(void* library, Ordinal ordinal, ErrorCode& error) const {
    if (BOOST_UNLIKELY(frame::opensTraced(m_logger))) {
        return frame::traced<&frame::findOrdinal<frame::OpenTrace<false>>>(m_logger, Profile.find, library, ordinal,
                                                                           error);
    }
    return frame::findOrdinal<frame::NoTrace>(m_logger, Profile.find, library, ordinal, error);
}

template <const LoaderProfile& Profile>
detail::LoaderSearch TracedLoader<Profile>::search() const noexcept {
    return {Profile.rules, SearchFlags::standard};
}

// Defined, with their loaders' code, beside the texts they trace.
extern const LoaderProfile plainProfile;
extern const LoaderProfile restrictedSearchProfile;

using DynamicLoaderImpl = TracedLoader<plainProfile>;
using RestrictedSearchLoaderImpl = TracedLoader<restrictedSearchProfile>;

extern template class TracedLoader<plainProfile>;
extern template class TracedLoader<restrictedSearchProfile>;

} // namespace storage::sharedlib::windows
