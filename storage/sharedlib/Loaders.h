#pragma once

// The library's own loaders. Each call returns a new loader with a logger of its own on
// the channel dynamicLoaderImplChannel; the three behave alike. A loader may be shared by
// any number of threads and libraries.

#include <storage/sharedlib/DynamicLoader.h>
#include <storage/sharedlib/Export.h>

#include <memory>

namespace storage::sharedlib {

// The channel the loaders below trace on, for foundation::log::setLevelMask and for
// KX_LOG_LEVELS entries; log readers match it, so it does not change.
inline constexpr const char* dynamicLoaderImplChannel = "storage::sharedlib::windows::DynamicLoaderImpl";

KXSTORAGESHAREDLIB_API std::shared_ptr<DynamicLoader> defaultLoader();
KXSTORAGESHAREDLIB_API std::shared_ptr<DynamicLoader> globalVisibilityLoader();
KXSTORAGESHAREDLIB_API std::shared_ptr<DynamicLoader> localVisibilityLoader();

} // namespace storage::sharedlib
