#pragma once

#include <link.h>

#include <cstdint>

namespace kernel32::detail {

// The dynamic linker hands out the addresses of what it mapped as integers.
template <typename T>
const T* mappedAt(std::uintptr_t address) noexcept {
    return reinterpret_cast<const T*>(address); // NOLINT(performance-no-int-to-ptr)
}

// What a module defines itself, as opposed to what dlsym finds in its dependencies: Windows'
// GetProcAddress sees only the module's own export table.
class OwnExports {
public:
    // Reads the module's extent and symbol tables; false when the dynamic linker does not know it.
    bool describe(void* module) noexcept;

    // A found address inside the module's own mapping is its own; one elsewhere (an IFUNC that
    // picks another library's code, a unique symbol bound elsewhere, this thread's copy of
    // thread-local data) is for the module's symbol table to tell.
    bool inImage(const void* address) const noexcept {
        auto value = reinterpret_cast<std::uintptr_t>(address);
        return value >= m_begin && value < m_end;
    }
    bool defines(const char* name) const noexcept;

    // Each thread has its own copy of such a variable, so no one address stands for it.
    bool isThreadLocal(const char* name) const noexcept;

    std::uintptr_t begin() const noexcept { return m_begin; }

private:
    const ElfW(Sym) * find(const char* name) const noexcept;
    bool definedAt(std::uint32_t index, const char* name) const noexcept;

    std::uintptr_t m_begin = 0;
    std::uintptr_t m_end = 0;
    const ElfW(Sym) * m_symbols = nullptr;
    const char* m_strings = nullptr;
    const std::uint32_t* m_gnuHash = nullptr;
    const std::uint32_t* m_sysvHash = nullptr;
};

// Whether the image (the dynamic linker's handle) is still mapped at begin: after a dlclose,
// whether it stayed.
bool isMappedAt(std::uintptr_t begin, const void* image) noexcept;

} // namespace kernel32::detail
