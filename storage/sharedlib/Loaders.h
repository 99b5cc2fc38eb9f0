#pragma once

// The library's own loaders. Each call returns a new loader with a logger of its own on
// the channel "storage::sharedlib::windows::DynamicLoaderImpl"; the three behave alike.
// A loader may be shared by any number of threads and libraries.

#include <storage/sharedlib/DynamicLoader.h>
#include <storage/sharedlib/Export.h>

#include <memory>

namespace storage::sharedlib {

KXSTORAGESHAREDLIB_API std::shared_ptr<DynamicLoader> defaultLoader();
KXSTORAGESHAREDLIB_API std::shared_ptr<DynamicLoader> globalVisibilityLoader();
KXSTORAGESHAREDLIB_API std::shared_ptr<DynamicLoader> localVisibilityLoader();

} // namespace storage::sharedlib
