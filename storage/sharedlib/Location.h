#pragma once

// Which module holds an address, as the system answers it: the full path of the file it mapped
// that module from. The module must stay loaded while the caller asks. An address in no module (a
// stack or heap address, null) fails with the system's code, 126 (ERROR_MOD_NOT_FOUND) on Windows.
// The first form writes `error` on failure and returns an empty path; the second throws
// SharedLibraryException, whose library path is empty: no library of the caller's is involved.

#include <storage/sharedlib/ErrorCode.h>
#include <storage/sharedlib/Export.h>
#include <storage/sharedlib/Path.h>

#include <type_traits>

namespace storage::sharedlib {

KXSTORAGESHAREDLIB_API Path locationOf(const void* address, ErrorCode& error);
KXSTORAGESHAREDLIB_API Path locationOf(const void* address);

// A function pointer (a function Symbol's get()) does not convert to const void* by itself.
template <class Function, std::enable_if_t<std::is_function_v<Function>, int> = 0>
Path locationOf(Function* function, ErrorCode& error) {
    return locationOf(reinterpret_cast<const void*>(function), error);
}
template <class Function, std::enable_if_t<std::is_function_v<Function>, int> = 0>
Path locationOf(Function* function) {
    return locationOf(reinterpret_cast<const void*>(function));
}

} // namespace storage::sharedlib
