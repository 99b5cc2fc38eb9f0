#include "LoaderExtension.h"

#include <storage/sharedlib/Inspect.h>
#include <storage/sharedlib/Loaders.h>
#include <storage/sharedlib/SharedLibraryException.h>

#include <cstddef>
#include <stdexcept>
#include <utility>
#include <vector>

namespace storage::sharedlib {

namespace {

using detail::LoaderSearch;

std::shared_ptr<DynamicLoader> requireLoader(std::shared_ptr<DynamicLoader> loader) {
    if (!loader) {
        throw std::invalid_argument("storage::sharedlib::diagnosingLoader: there is no loader to diagnose the "
                                    "failures of (the std::shared_ptr<DynamicLoader> is empty)");
    }
    return loader;
}

// Forwards every call to the loader it wraps, so that a load, a look-up and an unload are that
// loader's; only a failed throwing load asks it for more (Raise.cpp). Holds nothing that changes.
class DiagnosingLoader final : public DynamicLoader, public detail::LoaderExtension {
public:
    explicit DiagnosingLoader(std::shared_ptr<DynamicLoader> loader)
        : m_loader(requireLoader(std::move(loader))),
          m_own(detail::ownLoaderExtension(*m_loader)),
          // A caller's loader says nothing of how it searches: LoadLibraryW's rules are the likeliest.
          m_search(m_own != nullptr ? m_own->search() : LoaderSearch{}) {
        detail::enrolOwnLoaderClass(*this, &extensionOf);
    }

    void* load(const Path& libraryPath, ErrorCode& error) const override { return m_loader->load(libraryPath, error); }

    void* find(void* library, const std::string& name, ErrorCode& error) const override {
        return m_loader->find(library, name, error);
    }

    void unload(void* library, ErrorCode& error) const override { m_loader->unload(library, error); }

    Path moduleFile(void* library, ErrorCode& error) const override {
        return m_own != nullptr ? m_own->moduleFile(library, error) : detail::callersLoaderModuleFile(library, error);
    }

    void* findOrdinal(void* library, Ordinal ordinal, ErrorCode& error) const override {
        return m_own != nullptr ? m_own->findOrdinal(library, ordinal, error)
                                : detail::callersLoaderOrdinal(library, ordinal, error);
    }

    LoaderSearch search() const noexcept override { return m_search; }

    bool diagnoseFailure(const Path& path, const ErrorCode& loadError,
                         LoadFailureDiagnosis& diagnosis) const noexcept override {
        try {
            DiagnoseOptions options;
            if (m_search.rules == LoaderSearch::Rules::flags) {
                options.searchFlags = m_search.flags;
            } else if (m_search.rules == LoaderSearch::Rules::restricted) {
                options.search = LoadSearch::restricted;
            }
            ErrorCode failure;
            const LoadDiagnosis found = diagnoseLoad(path, options, failure);
            if (failure) {
                return false;
            }
            diagnosis.text = found.text(loadError);
            diagnosis.faultCount = found.faults.size();
            // The order text(code) names them in: those that explain the code first.
            const std::vector<std::size_t> order = found.faultOrder(loadError.value());
            if (!order.empty()) {
                const LoadDiagnosis::Fault& first = found.faults[order.front()];
                diagnosis.kind = first.kind;
                diagnosis.explainsCode = first.explains(loadError.value());
            }
            return true;
        } catch (...) {
            // Memory, or a path the walk cannot take: the load's own failure still reaches the caller.
            return false;
        }
    }

private:
    static const detail::LoaderExtension& extensionOf(const DynamicLoader& loader) {
        return static_cast<const DiagnosingLoader&>(loader);
    }

    const std::shared_ptr<DynamicLoader> m_loader;
    const detail::LoaderExtension* const m_own;
    const LoaderSearch m_search;
};

} // namespace

std::shared_ptr<DynamicLoader> diagnosingLoader(std::shared_ptr<DynamicLoader> loader) {
    return std::make_shared<DiagnosingLoader>(std::move(loader));
}

} // namespace storage::sharedlib
