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

Extent extentOf(const dl_phdr_info& info) noexcept {
    Extent extent{info.dlpi_addr};
    for (ElfW(Half) i = 0; i < info.dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info.dlpi_phdr[i];
        if (segment.p_type != PT_LOAD) {
            continue;
        }
        std::uintptr_t begin = info.dlpi_addr + segment.p_vaddr;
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

struct ExtentSearch {
    const link_map* module;
    Extent extent{0};
};

int findExtent(dl_phdr_info* info, std::size_t /*size*/, void* data) noexcept {
    auto* search = static_cast<ExtentSearch*>(data);
    if (info->dlpi_addr != search->module->l_addr || info->dlpi_name == nullptr ||
        std::strcmp(info->dlpi_name, search->module->l_name) != 0) {
        return 0;
    }
    search->extent = extentOf(*info);
    return 1;
}

struct MappedSearch {
    std::uintptr_t begin;
};

int findBegin(dl_phdr_info* info, std::size_t /*size*/, void* data) noexcept {
    Extent extent = extentOf(*info);
    return extent.found && extent.begin == static_cast<MappedSearch*>(data)->begin ? 1 : 0;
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
    ExtentSearch search{map};
    dl_iterate_phdr(findExtent, &search);
    if (!search.extent.found) {
        return false;
    }
    m_begin = search.extent.begin;
    m_end = search.extent.end;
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

// Found by the module's own hash table, as the dynamic linker itself looks a name up.
bool OwnExports::defines(const char* name) const noexcept {
    if (m_symbols == nullptr || m_strings == nullptr) {
        return false;
    }
    if (m_gnuHash != nullptr) {
        const std::uint32_t bucketCount = m_gnuHash[0];
        const std::uint32_t firstSymbol = m_gnuHash[1];
        const std::uint32_t bloomWords = m_gnuHash[2];
        if (bucketCount == 0) {
            return false;
        }
        const auto* buckets =
            reinterpret_cast<const std::uint32_t*>(reinterpret_cast<const ElfW(Addr)*>(m_gnuHash + 4) + bloomWords);
        const std::uint32_t* chain = buckets + bucketCount;
        const std::uint32_t hash = gnuHash(name);
        std::uint32_t index = buckets[hash % bucketCount];
        if (index < firstSymbol) {
            return false;
        }
        for (;; ++index) {
            const std::uint32_t entry = chain[index - firstSymbol];
            if ((entry | 1U) == (hash | 1U) && definedAt(index, name)) {
                return true;
            }
            if ((entry & 1U) != 0) {
                return false;
            }
        }
    }
    if (m_sysvHash != nullptr) {
        const std::uint32_t bucketCount = m_sysvHash[0];
        if (bucketCount == 0) {
            return false;
        }
        const std::uint32_t* buckets = m_sysvHash + 2;
        const std::uint32_t* chain = buckets + bucketCount;
        for (std::uint32_t index = buckets[sysvHash(name) % bucketCount]; index != STN_UNDEF; index = chain[index]) {
            if (definedAt(index, name)) {
                return true;
            }
        }
    }
    return false;
}

bool isMappedAt(std::uintptr_t begin) noexcept {
    MappedSearch search{begin};
    return dl_iterate_phdr(findBegin, &search) != 0;
}

} // namespace kernel32::detail
