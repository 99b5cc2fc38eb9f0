#pragma once

// How SharedLibrary::adopt and Symbol::adopt keep a library loaded for an object it made: the
// object's shared_ptr deleter holds a share of the library and gives it up only after the
// library's own deleter has run. Include SharedLibrary.h or Symbol.h rather than this.

#include <storage/sharedlib/ErrorCode.h>
#include <storage/sharedlib/Export.h>

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace storage::sharedlib::detail {

// Plain delete, for an object whose class has a virtual destructor the library defines: the
// destructor and the memory's release then run in the library's code, with its allocator.
template <class T>
struct LibraryDelete {
    static_assert(std::has_virtual_destructor_v<T>,
                  "adopt without a deleter deletes through the class's virtual destructor, which the library "
                  "defines; give the library's destroy function for a class without one");
    void operator()(T* object) const noexcept { delete object; }
};

template <class T, class Deleter>
class LibraryKeeper {
public:
    LibraryKeeper(Deleter&& deleter,
                  std::shared_ptr<void>&& library) noexcept(std::is_nothrow_move_constructible_v<Deleter>)
        : m_deleter(std::move(deleter)), m_library(std::move(library)) {}

    // The library's deleter first, while its code is mapped; then the deleter itself (a Symbol holds a
    // share too) and the share go, so a weak_ptr to the object keeps nothing loaded.
    void operator()(T* object) noexcept {
        (*m_deleter)(object);
        m_deleter.reset();
        m_library.reset();
    }

private:
    std::optional<Deleter> m_deleter;
    std::shared_ptr<void> m_library;
};

// The object is adopted whatever happens: when there is no library to keep, the deleter runs at
// once and the result is empty, as std::shared_ptr's constructor does when it cannot allocate.
template <class T, class Deleter>
std::shared_ptr<T> keepLoaded(T* object, Deleter deleter, std::shared_ptr<void> library) {
    if (object == nullptr) {
        return nullptr;
    }
    if (!library) {
        deleter(object);
        return nullptr;
    }
    return std::shared_ptr<T>(object, LibraryKeeper<T, Deleter>(std::move(deleter), std::move(library)));
}

// What adopt on an empty Symbol reports: 6, as on an empty SharedLibrary.
KXSTORAGESHAREDLIB_API ErrorCode symbolHoldsNoLibrary();
// The throwing forms of adopt: SharedLibraryException for `error`, with no library path.
[[noreturn]] KXSTORAGESHAREDLIB_API void raiseAdoptFailure(const ErrorCode& error);

} // namespace storage::sharedlib::detail
