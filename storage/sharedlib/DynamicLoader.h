#pragma once

// The contract through which libraries are loaded, searched and unloaded. Always held by
// std::shared_ptr; every library loaded through a loader keeps a share of it, so the
// loader outlives them. Implementations must accept concurrent calls on one object,
// report native failures only by writing `error` (never clearing it on success), and
// must not throw from unload.

#include <storage/sharedlib/ErrorCode.h>
#include <storage/sharedlib/Export.h>
#include <storage/sharedlib/Path.h>

#include <string>

namespace storage::sharedlib {

class KXSTORAGESHAREDLIB_API DynamicLoader {
public:
    // Returns the native handle, or null after writing a non-zero value and a message into `error`.
    virtual void* load(const Path& libraryPath, ErrorCode& error) const = 0;
    // Returns the address of `name` in `library`, or null after writing `error`. `library` is
    // whatever the caller holds, a null one after a failed load included.
    virtual void* find(void* library, const std::string& name, ErrorCode& error) const = 0;
    // Gives back one successful load of `library`; failures only in `error`.
    virtual void unload(void* library, ErrorCode& error) const = 0;
    virtual ~DynamicLoader();

protected:
    DynamicLoader() = default;
    DynamicLoader(const DynamicLoader&) = default;
    DynamicLoader& operator=(const DynamicLoader&) = default;
};

} // namespace storage::sharedlib
