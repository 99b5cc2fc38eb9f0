#pragma once

// Which module holds an address, as the system answers it: the full path of the file it mapped
// that module from. The module must stay loaded while the caller asks. An address in no module (a
// stack or heap address, null) fails with the system's code, 126 (ERROR_MOD_NOT_FOUND) on Windows.
// The first form writes `error` on failure and returns an empty path; the second throws
// SharedLibraryException.

#include <storage/sharedlib/ErrorCode.h>
#include <storage/sharedlib/Export.h>
#include <storage/sharedlib/Path.h>

namespace storage::sharedlib {

KXSTORAGESHAREDLIB_API Path locationOf(const void* address, ErrorCode& error);
KXSTORAGESHAREDLIB_API Path locationOf(const void* address);

} // namespace storage::sharedlib
