#include "Raise.h"

#include <storage/sharedlib/SharedLibraryException.h>

#include <foundation/core/except/Exception.h>

namespace storage::sharedlib::detail {

void raiseSharedLibraryException(const ErrorCode& error, const Path& libraryPath, const std::string* symbolName) {
    using Thrown = foundation::core::except::detail::AnonymousInternalException<SharedLibraryException>;
    const SharedLibraryException cause(error);
    Thrown decorated(cause);
    decorated << errinfo::LibraryPath(libraryPath.u16string());
    if (symbolName != nullptr) {
        decorated << errinfo::SymbolName(*symbolName);
    }
    throw Thrown(decorated);
}

} // namespace storage::sharedlib::detail
