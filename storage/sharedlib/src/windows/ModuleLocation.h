#pragma once

#include <storage/sharedlib/ErrorCode.h>
#include <storage/sharedlib/Path.h>

namespace storage::sharedlib::windows {

// The full path of the file the system mapped for `module`, a handle LoadLibraryW returned or a
// module's base address; an empty path with `error` written when the system knows no such module.
// A null module fails with 6: it is what a failed load leaves, and the system would read it as the
// program.
Path moduleFile(void* module, ErrorCode& error);

} // namespace storage::sharedlib::windows
