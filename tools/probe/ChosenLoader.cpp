#include "ChosenLoader.h"

#include <storage/sharedlib/Loaders.h>

namespace probe {

std::shared_ptr<storage::sharedlib::DynamicLoader> makeLoader(const Options& options) {
    namespace sl = storage::sharedlib;
    if (options.signedOnly) {
        sl::SignaturePolicy policy;
        policy.thumbprints = options.signers;
        return sl::signedOnlyLoader(policy);
    }
    if (options.hasSearch) {
        return sl::searchFlagsLoader(options.search);
    }
    return options.restricted ? sl::restrictedSearchLoader() : sl::defaultLoader();
}

} // namespace probe
