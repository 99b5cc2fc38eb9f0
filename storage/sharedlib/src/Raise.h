#pragma once

// The one raising sequence behind both throwing forms.

#include <storage/sharedlib/DynamicLoader.h>
#include <storage/sharedlib/ErrorCode.h>
#include <storage/sharedlib/Path.h>

#include <string>

namespace storage::sharedlib::detail {

// Throws AnonymousInternalException<SharedLibraryException> for `error`, with the path
// attached, then the symbol name when there is one.
[[noreturn]] void raiseSharedLibraryException(const ErrorCode& error, const Path& libraryPath,
                                              const std::string* symbolName);

// The same for a load through `loader` that failed, with, after the path, what stands in its way
// where the loader diagnoses its failures; without it where that fails, so the load's own failure is
// what the caller gets.
[[noreturn]] void raiseLoadFailure(const ErrorCode& error, const Path& libraryPath, const DynamicLoader& loader);

} // namespace storage::sharedlib::detail
