#pragma once

// Both forms of an operation on a SharedLibrary's handle, written once: under the object's
// mutex, on an empty object the error form writes `error` and the throwing form raises.

#include "Raise.h"

#include <storage/sharedlib/ErrorCode.h>
#include <storage/sharedlib/Handle.h>
#include <storage/sharedlib/Path.h>

#include <boost/config.hpp>

#include <memory>
#include <mutex>
#include <string>

namespace storage::sharedlib::detail {

// The same value the system loader reports for a module handle that is not there.
inline constexpr int noLibraryHeld = 6;
inline constexpr char noLibraryHeldMessage[] = "the SharedLibrary holds no library (it is empty, closed or moved from)";

// `error` null selects the throwing form, whose exception carries `symbolName` when there is one.
// `operation` gets the held handle and runs under the lock; an empty object gives an empty result.
template <class Operation>
auto onHeldHandle(std::mutex& mutex, const std::shared_ptr<Handle>& handle, ErrorCode* error,
                  const std::string* symbolName, const Operation& operation) -> decltype(operation(handle)) {
    const std::lock_guard<std::mutex> lock(mutex);
    if (BOOST_UNLIKELY(!handle)) {
        if (error == nullptr) {
            raiseSharedLibraryException(ErrorCode(noLibraryHeld, noLibraryHeldMessage), Path(), symbolName);
        }
        *error = ErrorCode(noLibraryHeld, noLibraryHeldMessage);
        return {};
    }
    return operation(handle);
}

} // namespace storage::sharedlib::detail
