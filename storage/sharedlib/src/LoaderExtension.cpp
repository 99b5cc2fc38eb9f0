#include "LoaderExtension.h"

#include <boost/config.hpp>

#include <atomic>
#include <cassert>
#include <cstring>

namespace storage::sharedlib::detail {

namespace {

// The first word of a polymorphic object is its vtable pointer on both ABIs the library is built
// for (Itanium's and Microsoft's), and a class's vtable is its own: an equal word means one of our
// classes. The word is only compared, never followed, so a caller's object is never read further.
const void* vtableOf(const DynamicLoader& object) noexcept {
    const void* word = nullptr;
    std::memcpy(&word, static_cast<const void*>(&object), sizeof word);
    return word;
}

// The extension's place in the object, fixed for a class: found once, at enrolment, so that a
// look-up by ordinal pays no call to find it.
struct OwnClass {
    std::atomic<const void*> vtable{nullptr};
    std::ptrdiff_t extensionOffset = 0;
};

// More than the library has loader classes.
constexpr std::size_t ownClassLimit = 8;
OwnClass ownClasses[ownClassLimit];

// Held in a slot while its cast is written, so that no reader matches it half made.
const char claimedMark = 0;

// What a caller's loader answers for what only the library's own can do: ERROR_NOT_SUPPORTED.
constexpr int notSupported = 50;
const char* const notSupportedMessage =
    "the loader does not say which file it mapped for a library (only the library's own loaders do)";
// What the library's own loaders answer for a failed load: ERROR_INVALID_HANDLE.
constexpr int nothingLoaded = 6;
const char* const nothingLoadedMessage = "the library's load failed, so no file is mapped for it";

// The contract has names only; a caller's loader is never handed a name made of an ordinal.
const char* const ordinalNotSupportedMessage =
    ": the loader does not look up by ordinal (only the library's own loaders do)";
const char* const ordinalNothingLoadedMessage = ": the library's load failed, so it exports nothing";
constexpr int procedureNotFound = 127;

} // namespace

const char* const ordinalOutOfRange = "no export has this ordinal: ordinals run from 1 to 65535";

// Out of line, so that a look-up through the library's own loaders keeps no registers for this.
BOOST_NOINLINE void* callersLoaderOrdinal(void* library, Ordinal ordinal, ErrorCode& error) {
    if (library == nullptr) {
        error = ErrorCode(nothingLoaded, ordinal.text() + ordinalNothingLoadedMessage);
    } else if (!ordinal.inRange()) {
        error = ErrorCode(procedureNotFound, ordinal.text() + ": " + ordinalOutOfRange);
    } else {
        error = ErrorCode(notSupported, ordinal.text() + ordinalNotSupportedMessage);
    }
    return nullptr;
}

Path callersLoaderModuleFile(void* library, ErrorCode& error) {
    error = library == nullptr ? ErrorCode(nothingLoaded, nothingLoadedMessage)
                               : ErrorCode(notSupported, notSupportedMessage);
    return Path();
}

bool LoaderExtension::diagnoseFailure(const Path&, const ErrorCode&, LoadFailureDiagnosis&) const noexcept {
    return false;
}

void enrolOwnLoaderClass(const DynamicLoader& object, ExtensionOf extensionOf) noexcept {
    const void* const vtable = vtableOf(object);
    for (OwnClass& own : ownClasses) {
        const void* seen = own.vtable.load(std::memory_order_acquire);
        if (seen == vtable) {
            return;
        }
        if (seen == nullptr && own.vtable.compare_exchange_strong(seen, &claimedMark, std::memory_order_acquire)) {
            own.extensionOffset =
                reinterpret_cast<const char*>(&extensionOf(object)) - reinterpret_cast<const char*>(&object);
            own.vtable.store(vtable, std::memory_order_release);
            return;
        }
        // Another thread enrolling the same class in this slot may leave it listed twice: harmless.
    }
    assert(false && "more loader classes than ownClassLimit");
}

const LoaderExtension* ownLoaderExtension(const DynamicLoader& loader) noexcept {
    const void* const vtable = vtableOf(loader);
    for (const OwnClass& own : ownClasses) {
        const void* seen = own.vtable.load(std::memory_order_acquire);
        if (seen == nullptr) {
            return nullptr;
        }
        if (seen == vtable) {
            return reinterpret_cast<const LoaderExtension*>(reinterpret_cast<const char*>(&loader) +
                                                            own.extensionOffset);
        }
    }
    return nullptr;
}

} // namespace storage::sharedlib::detail
