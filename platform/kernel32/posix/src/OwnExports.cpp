#include "OwnExports.h"

#include <dlfcn.h>
#include <elf.h>

#include <cstring>

namespace kernel32::detail {
namespace {

struct Extent {
    std::uintptr_t base;
    std::uintptr_t begin = 0;
    std::uintptr_t end = 0;
    bool found = false;
};

Extent extentOf(std::uintptr_t base, const ElfW(Phdr) * headers, std::size_t count) noexcept {
    Extent extent{base};
    for (std::size_t i = 0; i < count; ++i) {
        const ElfW(Phdr)& segment = headers[i];
        if (segment.p_type != PT_LOAD) {
            continue;
        }
        std::uintptr_t begin = base + segment.p_vaddr;
        std::uintptr_t end = begin + segment.p_memsz;
        if (!extent.found || begin < extent.begin) {
            extent.begin = begin;
        }
        if (!extent.found || end > extent.end) {
            extent.end = end;
        }
        extent.found = true;
    }
    return extent;
}

std::uint32_t gnuHash(const char* name) noexcept {
    std::uint32_t hash = 5381;
    for (auto* c = reinterpret_cast<const unsigned char*>(name); *c != '\0'; ++c) {
        hash = hash * 33 + *c;
    }
    return hash;
}

std::uint32_t sysvHash(const char* name) noexcept {
    std::uint32_t hash = 0;
    for (auto* c = reinterpret_cast<const unsigned char*>(name); *c != '\0'; ++c) {
        hash = (hash << 4) + *c;
        std::uint32_t high = hash & 0xF0000000U;
        if (high != 0) {
            hash ^= high >> 24;
        }
        hash &= ~high;
    }
    return hash;
}

} // namespace

bool OwnExports::describe(void* module) noexcept {
    link_map* map = nullptr;
    if (dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) {
        return false;
    }
    // Asked of this module alone, so a load costs the same however many others are loaded.
    ElfW(Phdr)* headers = nullptr;
    const int count = dlinfo(module, RTLD_DI_PHDR, &headers);
    if (count <= 0 || headers == nullptr) {
        return false;
    }
    const Extent extent = extentOf(map->l_addr, headers, static_cast<std::size_t>(count));
    if (!extent.found) {
        return false;
    }
    m_begin = extent.begin;
    m_end = extent.end;
    // Whether the dynamic linker has already relocated these entries depends on the machine:
    // an address outside the module is still relative to its base.
    auto pointer = [this, map](ElfW(Addr) value) {
        return value >= m_begin && value < m_end ? value : value + map->l_addr;
    };
    for (const ElfW(Dyn)* entry = map->l_ld; entry != nullptr && entry->d_tag != DT_NULL; ++entry) {
        switch (entry->d_tag) {
        case DT_SYMTAB:
            m_symbols = mappedAt<ElfW(Sym)>(pointer(entry->d_un.d_ptr));
            break;
        case DT_STRTAB:
            m_strings = mappedAt<char>(pointer(entry->d_un.d_ptr));
            break;
        case DT_GNU_HASH:
            m_gnuHash = mappedAt<std::uint32_t>(pointer(entry->d_un.d_ptr));
            break;
        case DT_HASH:
            m_sysvHash = mappedAt<std::uint32_t>(pointer(entry->d_un.d_ptr));
            break;
        default:
            break;
        }
    }
    return true;
}

bool OwnExports::definedAt(std::uint32_t index, const char* name) const noexcept {
    const ElfW(Sym)& symbol = m_symbols[index];
    return symbol.st_shndx != SHN_UNDEF && std::strcmp(m_strings + symbol.st_name, name) == 0;
}

// st_info is one byte in both classes, and its type bits are the same.
bool OwnExports::isThreadLocal(const char* name) const noexcept {
    const ElfW(Sym)* symbol = find(name);
    return symbol != nullptr && ELF64_ST_TYPE(symbol->st_info) == STT_TLS;
}

bool OwnExports::defines(const char* name) const noexcept { return find(name) != nullptr; }

// Found by the module's own hash table, as the dynamic linker itself looks a name up.
const ElfW(Sym) * OwnExports::find(const char* name) const noexcept {
    if (m_symbols == nullptr || m_strings == nullptr) {
        return nullptr;
    }
    if (m_gnuHash != nullptr) {
        const std::uint32_t bucketCount = m_gnuHash[0];
        const std::uint32_t firstSymbol = m_gnuHash[1];
        const std::uint32_t bloomWords = m_gnuHash[2];
        if (bucketCount == 0) {
            return nullptr;
        }
        const auto* buckets =
            reinterpret_cast<const std::uint32_t*>(reinterpret_cast<const ElfW(Addr)*>(m_gnuHash + 4) + bloomWords);
        const std::uint32_t* chain = buckets + bucketCount;
        const std::uint32_t hash = gnuHash(name);
        std::uint32_t index = buckets[hash % bucketCount];
        if (index < firstSymbol) {
            return nullptr;
        }
        for (;; ++index) {
            const std::uint32_t entry = chain[index - firstSymbol];
            if ((entry | 1U) == (hash | 1U) && definedAt(index, name)) {
                return &m_symbols[index];
            }
            if ((entry & 1U) != 0) {
                return nullptr;
            }
        }
    }
    if (m_sysvHash != nullptr) {
        const std::uint32_t bucketCount = m_sysvHash[0];
        if (bucketCount == 0) {
            return nullptr;
        }
        const std::uint32_t* buckets = m_sysvHash + 2;
        const std::uint32_t* chain = buckets + bucketCount;
        for (std::uint32_t index = buckets[sysvHash(name) % bucketCount]; index != STN_UNDEF; index = chain[index]) {
            if (definedAt(index, name)) {
                return &m_symbols[index];
            }
        }
    }
    return nullptr;
}

bool isMappedAt(std::uintptr_t begin, const void* image) noexcept {
    // The dynamic linker's own index of mapped objects, which it keeps sorted by address.
    dl_find_object found{};
    // NOLINTNEXTLINE(performance-no-int-to-ptr): an address the dynamic linker handed out
    return _dl_find_object(reinterpret_cast<void*>(begin), &found) == 0 &&
           found.dlfo_link_map == static_cast<const link_map*>(image);
}

} // namespace kernel32::detail
