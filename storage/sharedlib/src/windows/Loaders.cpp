#include <storage/sharedlib/Loaders.h>

#include "SearchFlagsLoaderImpl.h"
#include "SignedOnlyLoaderImpl.h"
#include "TracedLoader.h"

namespace storage::sharedlib {

// Windows decides symbol visibility when a DLL is built, not when it is loaded, so the
// three ask for the same loader; they exist for callers written against systems where it differs.

std::shared_ptr<DynamicLoader> defaultLoader() { return std::make_shared<windows::DynamicLoaderImpl>(); }

std::shared_ptr<DynamicLoader> globalVisibilityLoader() { return std::make_shared<windows::DynamicLoaderImpl>(); }

std::shared_ptr<DynamicLoader> localVisibilityLoader() { return std::make_shared<windows::DynamicLoaderImpl>(); }

std::shared_ptr<DynamicLoader> restrictedSearchLoader() {
    return std::make_shared<windows::RestrictedSearchLoaderImpl>();
}

std::shared_ptr<DynamicLoader> searchFlagsLoader(SearchFlags flags) {
    return std::make_shared<windows::SearchFlagsLoaderImpl>(flags);
}

std::shared_ptr<DynamicLoader> signedOnlyLoader(SignaturePolicy policy) {
    return std::make_shared<windows::SignedOnlyLoaderImpl>(std::move(policy));
}

} // namespace storage::sharedlib
