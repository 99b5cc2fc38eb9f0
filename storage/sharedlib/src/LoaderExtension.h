#pragma once

// What the library's own loaders answer beyond the DynamicLoader contract, and how the core tells
// them from a caller's loader without asking the object for its type: a caller's loader may be built
// without RTTI, where dynamic_cast and typeid fail, and it needs nothing more than the contract.

#include <storage/sharedlib/DynamicLoader.h>
#include <storage/sharedlib/ErrorCode.h>
#include <storage/sharedlib/Ordinal.h>
#include <storage/sharedlib/Path.h>

namespace storage::sharedlib::detail {

class LoaderExtension {
public:
    // The full path of the file mapped for `library`, a handle this loader's load returned; an
    // empty path with `error` written when the system knows no module by it.
    virtual Path moduleFile(void* library, ErrorCode& error) const = 0;
    // The address `ordinal` names in `library`, as find does for a name: null with `error` written
    // (its text led by the ordinal's "#n") when there is none; any thread.
    virtual void* findOrdinal(void* library, Ordinal ordinal, ErrorCode& error) const = 0;

protected:
    LoaderExtension() = default;
    LoaderExtension(const LoaderExtension&) = default;
    LoaderExtension& operator=(const LoaderExtension&) = default;
    ~LoaderExtension() = default;
};

// The text after "#n: " for an ordinal outside 1 to 65535, which is refused before any system call.
extern const char* const ordinalOutOfRange;

// A loader class of the library's own makes itself known from each object's constructor, with the
// cast from its DynamicLoader side to its extension. Lock-free and idempotent, so it is safe on any
// thread and in a forked child.
using ExtensionOf = const LoaderExtension& (*)(const DynamicLoader&);
void enrolOwnLoaderClass(const DynamicLoader& object, ExtensionOf extensionOf) noexcept;

// The extension of `loader` when it is one of the library's own, else null.
const LoaderExtension* ownLoaderExtension(const DynamicLoader& loader) noexcept;

} // namespace storage::sharedlib::detail
