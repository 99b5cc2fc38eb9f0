#include "ImageCheck.h"

#include <elf.h>
#include <link.h>

#include <cstdint>
#include <cstring>
#include <string_view>

namespace kernel32::detail {
namespace {

#if defined(__x86_64__)
constexpr int s_hostMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr int s_hostMachine = EM_AARCH64;
#elif defined(__i386__)
constexpr int s_hostMachine = EM_386;
#elif defined(__arm__)
constexpr int s_hostMachine = EM_ARM;
#elif defined(__riscv)
constexpr int s_hostMachine = EM_RISCV;
#elif defined(__powerpc64__)
constexpr int s_hostMachine = EM_PPC64;
#elif defined(__s390x__)
constexpr int s_hostMachine = EM_S390;
#else
constexpr int s_hostMachine = -1;
#endif

constexpr unsigned char s_hostClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
constexpr unsigned char s_hostData = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;

constexpr std::size_t s_blockSize = 4096;
constexpr std::size_t s_maxLoads = 16;
constexpr std::size_t s_maxNames = 64;

using Header = ElfW(Ehdr);
using Segment = ElfW(Phdr);
using Dynamic = ElfW(Dyn);

struct Load {
    std::uint64_t vaddr;
    std::uint64_t offset;
    std::uint64_t fileSize;
};

// Whether [offset, offset + length) lies inside a file of the given size, without wrapping.
bool inside(std::uint64_t offset, std::uint64_t length, std::uint64_t size) noexcept {
    return offset <= size && length <= size - offset;
}

// Where a range ends, for the reason's text; saturates rather than wrapping.
std::uint64_t endOf(std::uint64_t offset, std::uint64_t length) noexcept {
    return length > UINT64_MAX - offset ? UINT64_MAX : offset + length;
}

bool namesOrigin(std::string_view text) noexcept {
    return text.find("$ORIGIN") != std::string_view::npos || text.find("${ORIGIN}") != std::string_view::npos;
}

// Every entry whose text the dynamic linker expands $ORIGIN in: the needed list, both run paths,
// filters and auxiliary filters, and the audit libraries.
bool expandsOrigin(ElfW(Sxword) tag) noexcept {
    switch (tag) {
    case DT_NEEDED:
    case DT_RPATH:
    case DT_RUNPATH:
    case DT_FILTER:
    case DT_AUXILIARY:
    case DT_AUDIT:
    case DT_DEPAUDIT:
        return true;
    default:
        return false;
    }
}

class OriginScan {
public:
    OriginScan(std::uint64_t size, ReadAt read, void* source) : m_size(size), m_read(read), m_source(source) {}

    void addLoad(const Segment& segment) noexcept {
        if (m_loadCount == s_maxLoads) {
            m_undecidable = true;
            return;
        }
        m_loads[m_loadCount++] = {segment.p_vaddr, segment.p_offset, segment.p_filesz};
    }

    void setDynamic(const Segment& segment) noexcept {
        m_dynamicOffset = segment.p_offset;
        m_dynamicSize = segment.p_filesz;
        m_hasDynamic = true;
    }

    // True when the image may name $ORIGIN: any doubt counts as yes, since the cost of a wrong
    // no is a dependency looked for in the wrong folder.
    bool mayUseOrigin() noexcept {
        if (!m_hasDynamic) {
            return false;
        }
        alignas(Dynamic) unsigned char table[s_blockSize];
        if (m_undecidable || m_dynamicSize > sizeof table || !inside(m_dynamicOffset, m_dynamicSize, m_size) ||
            !m_read(m_source, table, static_cast<std::size_t>(m_dynamicSize), m_dynamicOffset)) {
            return true;
        }
        std::uint64_t strings = 0;
        std::uint64_t stringsSize = 0;
        bool hasStrings = false;
        std::uint64_t names[s_maxNames];
        std::size_t nameCount = 0;
        for (std::size_t i = 0; i + sizeof(Dynamic) <= m_dynamicSize; i += sizeof(Dynamic)) {
            Dynamic entry;
            std::memcpy(&entry, table + i, sizeof entry);
            if (entry.d_tag == DT_NULL) {
                break;
            }
            if (entry.d_tag == DT_STRTAB) {
                strings = entry.d_un.d_ptr;
                hasStrings = true;
            } else if (entry.d_tag == DT_STRSZ) {
                stringsSize = entry.d_un.d_val;
            } else if (expandsOrigin(entry.d_tag)) {
                if (nameCount == s_maxNames) {
                    return true;
                }
                names[nameCount++] = entry.d_un.d_val;
            }
        }
        if (nameCount == 0) {
            return false;
        }
        std::uint64_t stringsOffset = 0;
        if (!hasStrings || !fileOffsetOf(strings, stringsOffset) || !inside(stringsOffset, stringsSize, m_size)) {
            return true;
        }
        for (std::size_t i = 0; i < nameCount; ++i) {
            if (names[i] >= stringsSize) {
                return true;
            }
            char text[s_blockSize];
            std::uint64_t available = stringsSize - names[i];
            auto length = static_cast<std::size_t>(available < sizeof text ? available : sizeof text);
            if (!m_read(m_source, text, length, stringsOffset + names[i])) {
                return true;
            }
            std::string_view name(text, length);
            std::size_t end = name.find('\0');
            if (end == std::string_view::npos || namesOrigin(name.substr(0, end))) {
                return true;
            }
        }
        return false;
    }

private:
    bool fileOffsetOf(std::uint64_t vaddr, std::uint64_t& offset) const noexcept {
        for (std::size_t i = 0; i < m_loadCount; ++i) {
            const Load& load = m_loads[i];
            if (vaddr >= load.vaddr && vaddr - load.vaddr < load.fileSize) {
                offset = load.offset + (vaddr - load.vaddr);
                return true;
            }
        }
        return false;
    }

    std::uint64_t m_size;
    ReadAt m_read;
    void* m_source;
    Load m_loads[s_maxLoads] = {};
    std::size_t m_loadCount = 0;
    bool m_undecidable = false;
    bool m_hasDynamic = false;
    std::uint64_t m_dynamicOffset = 0;
    std::uint64_t m_dynamicSize = 0;
};

} // namespace

int hostMachine() noexcept { return s_hostMachine; }

ImageFacts checkImage(std::uint64_t size, ReadAt read, void* source) noexcept {
    ImageFacts facts;
    // One read takes the header and, in any ordinary image, the whole program header table.
    alignas(Header) unsigned char head[s_blockSize];
    const std::size_t headLength = size < sizeof head ? static_cast<std::size_t>(size) : sizeof head;
    Header header;
    if (size < sizeof header || !read(source, head, headLength, 0)) {
        return facts;
    }
    std::memcpy(&header, head, sizeof header);
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) {
        return facts;
    }
    facts.machine = header.e_machine;
    if (header.e_ident[EI_CLASS] != s_hostClass || header.e_ident[EI_DATA] != s_hostData ||
        (s_hostMachine >= 0 && header.e_machine != s_hostMachine)) {
        facts.image = Image::Foreign;
        return facts;
    }
    facts.image = Image::Plausible;
    if (header.e_phentsize != sizeof(Segment) || header.e_phnum == PN_XNUM) {
        // The dynamic linker refuses such a table itself, before mapping anything.
        return facts;
    }
    const std::uint64_t tableSize = std::uint64_t{header.e_phnum} * sizeof(Segment);
    if (!inside(header.e_phoff, tableSize, size)) {
        facts.image = Image::Truncated;
        facts.needed = endOf(header.e_phoff, tableSize);
        return facts;
    }
    OriginScan origin(size, read, source);
    for (std::uint64_t i = 0; i < header.e_phnum; ++i) {
        Segment segment;
        // Cannot wrap: the whole table lies inside the file.
        const std::uint64_t offset = header.e_phoff + i * sizeof segment;
        if (inside(offset, sizeof segment, headLength)) {
            std::memcpy(&segment, head + offset, sizeof segment);
        } else if (!read(source, &segment, sizeof segment, offset)) {
            facts.usesOrigin = true;
            return facts;
        }
        if (segment.p_type == PT_LOAD) {
            if (!inside(segment.p_offset, segment.p_filesz, size)) {
                facts.image = Image::Truncated;
                facts.needed = endOf(segment.p_offset, segment.p_filesz);
                return facts;
            }
            origin.addLoad(segment);
        } else if (segment.p_type == PT_DYNAMIC) {
            origin.setDynamic(segment);
        }
    }
    facts.usesOrigin = origin.mayUseOrigin();
    return facts;
}

} // namespace kernel32::detail
