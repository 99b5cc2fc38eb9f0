#pragma once

// The loader behind signedOnlyLoader(): loads a DLL, and the dependencies it brings, only once their
// signatures verify under the caller's policy, holding each file open from its check to the load.
// Looks up and unloads as the restricted loader does. Its policy never changes, so one loader serves
// any number of threads at once.

#include "TracedLoader.h"

#include <storage/sharedlib/SignaturePolicy.h>

namespace storage::sharedlib::windows {

class SignedOnlyLoaderImpl final : public DynamicLoader, public detail::LoaderExtension {
public:
    // Throws std::invalid_argument for a thumbprint that is not 40 hexadecimal digits.
    explicit SignedOnlyLoaderImpl(SignaturePolicy policy);

    void* load(const Path& libraryPath, ErrorCode& error) const override;
    void* find(void* library, const std::string& name, ErrorCode& error) const override;
    void unload(void* library, ErrorCode& error) const override;
    ~SignedOnlyLoaderImpl() override;

    Path moduleFile(void* library, ErrorCode& error) const override;
    void* findOrdinal(void* library, Ordinal ordinal, ErrorCode& error) const override;
    // It loads as the restricted loader does.
    detail::LoaderSearch search() const noexcept override {
        return {detail::LoaderSearch::Rules::restricted, SearchFlags::standard};
    }

private:
    static const detail::LoaderExtension& extensionOf(const DynamicLoader& loader) {
        return static_cast<const SignedOnlyLoaderImpl&>(loader);
    }

    mutable foundation::log::basic_diagnostic_logger<char> m_logger;
    const SignaturePolicy m_policy;
};

} // namespace storage::sharedlib::windows
