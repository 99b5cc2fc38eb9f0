#pragma once

// A function or object exported by a loaded library, holding a share of that library: the library
// stays loaded while any Symbol from it lives, even after the SharedLibrary that made it was closed,
// assigned over or destroyed. Symbol<int(int)> is called as the function, Symbol<Table> reads as a
// pointer; both call and read go straight through the address. Copies share the library; Symbols of
// one library may be copied and destroyed on many threads at once (one object, like a shared_ptr, is
// not to be assigned while another thread reads it). Made by SharedLibrary::importSymbol; empty otherwise.
// A call takes no share of its own: code of the library that drops the last Symbol of its library while
// it runs (a callback resetting the Symbol it was called through) unmaps itself, like `delete this`;
// call through a copy, which holds the library until the call returns.
// adopt keeps the library loaded for an object its code made, as SharedLibrary::adopt does.

#include <storage/sharedlib/ErrorCode.h>
#include <storage/sharedlib/KeepLoaded.h>

#include <memory>
#include <type_traits>
#include <utility>

namespace storage::sharedlib {

class SharedLibrary;

template <class T>
class Symbol {
    static_assert(std::is_function_v<T> || std::is_object_v<T>,
                  "Symbol takes a function type, such as int(int), or an object type, such as const Table");

public:
    Symbol() noexcept = default;

    // The function pointer or the object's address; null when empty.
    T* get() const noexcept {
        if constexpr (std::is_function_v<T>) {
            return reinterpret_cast<T*>(m_symbol.get());
        } else {
            return static_cast<T*>(m_symbol.get());
        }
    }

    explicit operator bool() const noexcept { return m_symbol != nullptr; }

    template <class... Args, class U = T, std::enable_if_t<std::is_function_v<U>, int> = 0>
    std::invoke_result_t<U*, Args...> operator()(Args&&... args) const
        noexcept(std::is_nothrow_invocable_v<U*, Args...>) {
        return get()(std::forward<Args>(args)...);
    }

    template <class U = T, std::enable_if_t<!std::is_function_v<U>, int> = 0>
    U& operator*() const noexcept {
        return *get();
    }

    template <class U = T, std::enable_if_t<!std::is_function_v<U>, int> = 0>
    U* operator->() const noexcept {
        return get();
    }

    // create.adopt(create(), destroy) for a factory Symbol: SharedLibrary::adopt, holding this Symbol's
    // share of its library. On an empty Symbol the error form writes 6 and the throwing form throws,
    // once the deleter has run.
    template <class U, class Deleter, std::enable_if_t<std::is_invocable_v<Deleter&, U*>, int> = 0>
    std::shared_ptr<U> adopt(U* object, Deleter deleter, ErrorCode& error) const {
        if (!m_symbol) {
            error = detail::symbolHoldsNoLibrary();
        }
        return detail::keepLoaded(object, std::move(deleter), m_symbol);
    }
    template <class U, class Deleter, std::enable_if_t<std::is_invocable_v<Deleter&, U*>, int> = 0>
    std::shared_ptr<U> adopt(U* object, Deleter deleter) const {
        ErrorCode error;
        std::shared_ptr<U> kept = adopt(object, std::move(deleter), error);
        if (error) {
            detail::raiseAdoptFailure(error);
        }
        return kept;
    }
    template <class U>
    std::shared_ptr<U> adopt(U* object, ErrorCode& error) const {
        return adopt(object, detail::LibraryDelete<U>(), error);
    }
    template <class U>
    std::shared_ptr<U> adopt(U* object) const {
        return adopt(object, detail::LibraryDelete<U>());
    }

private:
    friend class SharedLibrary;

    // Shares ownership of the library's handle and points at the symbol.
    explicit Symbol(std::shared_ptr<void> symbol) noexcept : m_symbol(std::move(symbol)) {}

    std::shared_ptr<void> m_symbol;
};

} // namespace storage::sharedlib
