#include "LoaderExtension.h"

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

} // namespace

const char* const ordinalOutOfRange = "no export has this ordinal: ordinals run from 1 to 65535";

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
