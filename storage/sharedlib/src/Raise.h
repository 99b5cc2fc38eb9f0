#pragma once

// The one raising sequence behind both throwing forms.

#include <storage/sharedlib/ErrorCode.h>
#include <storage/sharedlib/Path.h>

#include <string>

namespace storage::sharedlib::detail {

// Throws AnonymousInternalException<SharedLibraryException> for `error`, with the path
// attached, then the symbol name when there is one.
[[noreturn]] void raiseSharedLibraryException(const ErrorCode& error, const Path& libraryPath,
                                              const std::string* symbolName);

} // namespace storage::sharedlib::detail
