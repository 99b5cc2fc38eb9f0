#pragma once

// What the library's own loaders answer beyond the DynamicLoader contract, and how the core tells
// them from a caller's loader without asking the object for its type: a caller's loader may be built
// without RTTI, where dynamic_cast and typeid fail, and it needs nothing more than the contract.

#include <storage/sharedlib/DynamicLoader.h>
#include <storage/sharedlib/ErrorCode.h>
#include <storage/sharedlib/Ordinal.h>
#include <storage/sharedlib/Path.h>
#include <storage/sharedlib/SearchFlags.h>

namespace storage::sharedlib {
struct LoadFailureDiagnosis;
}

namespace storage::sharedlib::detail {

// The rules a loader's loads search by, which a diagnosis of its failures follows.
struct LoaderSearch {
    enum class Rules { plain, restricted, flags };
    Rules rules = Rules::plain;
    // For Rules::flags, the flags it loads with.
    SearchFlags flags = SearchFlags::standard;
};

class LoaderExtension {
public:
    // The full path of the file mapped for `library`, a handle this loader's load returned; an
    // empty path with `error` written when the system knows no module by it.
    virtual Path moduleFile(void* library, ErrorCode& error) const = 0;
    // The address `ordinal` names in `library`, as find does for a name: null with `error` written
    // (its text led by the ordinal's "#n") when there is none; any thread.
    virtual void* findOrdinal(void* library, Ordinal ordinal, ErrorCode& error) const = 0;
    // The rules its loads search by; any thread.
    virtual LoaderSearch search() const noexcept = 0;
    // What stands in the way of a load of `path` that failed with `loadError`, for its exception:
    // false where this loader diagnoses no failures (only diagnosingLoader()'s does) or where the
    // diagnosis could not be made. Never throws, so the load's own failure always reaches the caller.
    virtual bool diagnoseFailure(const Path& path, const ErrorCode& loadError,
                                 LoadFailureDiagnosis& diagnosis) const noexcept;

protected:
    LoaderExtension() = default;
    LoaderExtension(const LoaderExtension&) = default;
    LoaderExtension& operator=(const LoaderExtension&) = default;
    ~LoaderExtension() = default;
};

// The text after "#n: " for an ordinal outside 1 to 65535, which is refused before any system call.
extern const char* const ordinalOutOfRange;

// What a look-up by ordinal and a handle's file give through a caller's loader, which can do neither:
// 50 (ERROR_NOT_SUPPORTED), or 6 after a failed load (a null `library`); 127 for an ordinal out of range.
void* callersLoaderOrdinal(void* library, Ordinal ordinal, ErrorCode& error);
Path callersLoaderModuleFile(void* library, ErrorCode& error);

// A loader class of the library's own makes itself known from each object's constructor, with the
// cast from its DynamicLoader side to its extension. Lock-free and idempotent, so it is safe on any
// thread and in a forked child.
using ExtensionOf = const LoaderExtension& (*)(const DynamicLoader&);
void enrolOwnLoaderClass(const DynamicLoader& object, ExtensionOf extensionOf) noexcept;

// The extension of `loader` when it is one of the library's own, else null.
const LoaderExtension* ownLoaderExtension(const DynamicLoader& loader) noexcept;

} // namespace storage::sharedlib::detail
