#include "Raise.h"

#include "LoaderExtension.h"

#include <storage/sharedlib/SharedLibraryException.h>

#include <foundation/core/except/Exception.h>

#include <new>
#include <utility>

namespace storage::sharedlib::detail {

namespace {

using Thrown = foundation::core::except::detail::AnonymousInternalException<SharedLibraryException>;

Thrown withPath(const ErrorCode& error, const Path& libraryPath) {
    const SharedLibraryException cause(error);
    Thrown decorated(cause);
    decorated << errinfo::LibraryPath(libraryPath.u16string());
    return decorated;
}

} // namespace

void raiseSharedLibraryException(const ErrorCode& error, const Path& libraryPath, const std::string* symbolName) {
    Thrown decorated = withPath(error, libraryPath);
    if (symbolName != nullptr) {
        decorated << errinfo::SymbolName(*symbolName);
    }
    throw Thrown(decorated);
}

void raiseLoadFailure(const ErrorCode& error, const Path& libraryPath, const DynamicLoader& loader) {
    // Made first, so the walk's memory is given back before the exception takes any.
    LoadFailureDiagnosis diagnosis;
    const LoaderExtension* const own = ownLoaderExtension(loader);
    const bool diagnosed = own != nullptr && own->diagnoseFailure(libraryPath, error, diagnosis);
    if (diagnosed) {
        // Throwing copies the error infos: out of memory for the diagnosis or its copies only costs
        // the diagnosis, and the load's failure is thrown as it would be without one.
        try {
            Thrown carrying = withPath(error, libraryPath);
            carrying << errinfo::Diagnosis(std::move(diagnosis));
            throw Thrown(carrying);
        } catch (const std::bad_alloc&) {
        }
    }
    const Thrown decorated = withPath(error, libraryPath);
    throw Thrown(decorated);
}

} // namespace storage::sharedlib::detail
