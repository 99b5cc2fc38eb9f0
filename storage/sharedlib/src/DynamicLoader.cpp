#include <storage/sharedlib/DynamicLoader.h>

namespace storage::sharedlib {

DynamicLoader::~DynamicLoader() {}

} // namespace storage::sharedlib
