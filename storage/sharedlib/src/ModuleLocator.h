#pragma once

// What a loader may answer beside the DynamicLoader contract: which file the system mapped for
// one of its handles. Optional, so a caller's loader needs nothing more; Handle::location asks
// for it, and a loader without it cannot say where its libraries live.

#include <storage/sharedlib/ErrorCode.h>
#include <storage/sharedlib/Path.h>

namespace storage::sharedlib::detail {

class ModuleLocator {
public:
    // The full path of the file mapped for `library`, a handle this loader's load returned; an
    // empty path with `error` written when the system knows no module by it.
    virtual Path moduleFile(void* library, ErrorCode& error) const = 0;

protected:
    ModuleLocator() = default;
    ModuleLocator(const ModuleLocator&) = default;
    ModuleLocator& operator=(const ModuleLocator&) = default;
    ~ModuleLocator() = default;
};

} // namespace storage::sharedlib::detail
