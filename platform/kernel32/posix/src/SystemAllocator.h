#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>

namespace kernel32::detail {

// The stand-in's own storage comes from malloc, as the real kernel32's comes from its own heap: it
// outlives every module and is none of the program's operator new's business.
template <typename T>
struct SystemAllocator {
    using value_type = T;
    SystemAllocator() = default;
    template <typename U>
    SystemAllocator(const SystemAllocator<U>& /*other*/) noexcept {}
    T* allocate(std::size_t count) {
        // NOLINTNEXTLINE(bugprone-sizeof-expression): T is a pointer for the buckets, as it should be
        void* memory = count <= SIZE_MAX / sizeof(T) ? std::malloc(count * sizeof(T)) : nullptr;
        if (memory == nullptr) {
            throw std::bad_alloc();
        }
        return static_cast<T*>(memory);
    }
    void deallocate(T* memory, std::size_t /*count*/) noexcept { std::free(memory); }
    template <typename U>
    bool operator==(const SystemAllocator<U>& /*other*/) const noexcept {
        return true;
    }
    template <typename U>
    bool operator!=(const SystemAllocator<U>& /*other*/) const noexcept {
        return false;
    }
};

using SystemString = std::basic_string<char, std::char_traits<char>, SystemAllocator<char>>;

} // namespace kernel32::detail
