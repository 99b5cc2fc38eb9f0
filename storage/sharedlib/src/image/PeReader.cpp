/*
 * Turns the bytes of a PE image into a list of its exports, its imported and delay-loaded DLLs
 * with their functions, and on request the text of its manifest resource. readImage builds one
 * Reader, whose run reads the headers first, because the section list, image base, thunk width and
 * directory entries found there serve the later steps. Table readers turn an RVA into a checked
 * file offset through locate, then fetch fields through u16, u32 or number and strings through
 * text. Entries and names are charged to one running total in handOut. A check that fails throws a
 * Fault, which readImage turns into an outcome and a message.
 */
#include "PeReader.h"

#include "PathText.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

namespace storage::sharedlib::image {

namespace {

// The directory constants are indexes into the optional header's data directories; the size
// constants are the on-disk sizes of one record, used both to bound a read and to step from record
// to record.
constexpr std::uint16_t dllCharacteristic = 0x2000;
constexpr std::uint16_t pe32Magic = 0x10b;
constexpr std::uint16_t pe32PlusMagic = 0x20b;
constexpr std::uint32_t exportDirectory = 0;
constexpr std::uint32_t importDirectory = 1;
constexpr std::uint32_t resourceDirectory = 2;
constexpr std::uint32_t delayImportDirectory = 13;
constexpr std::uint64_t exportDirectorySize = 40;
constexpr std::uint64_t importDescriptorSize = 20;
constexpr std::uint64_t delayDescriptorSize = 32;
constexpr std::uint64_t sectionHeaderSize = 40;
// The highest 32-bit value, held in 64 bits so that sums of RVAs can be compared with it before
// they would wrap. It also bounds export ordinals and the distance of a virtual address from the
// image base.
constexpr std::uint64_t maxRva = 0xffffffffu;

std::string hex(std::uint64_t value) {
    // The longest result is "0x", sixteen digits and the NUL, 19 characters in all, so 24 leave
    // room.
    char text[24];
    std::snprintf(text, sizeof text, "0x%" PRIx64, value);
    return text;
}

// Descriptions of what is read are built only when a read fails: the texts a well-formed file needs
// would otherwise cost more than the reading.
template <typename What>
std::string describe(const What& what) {
    // A caller passes either a plain text or a callable that composes one, such as a lambda
    // holding an index; the callable runs here and so costs nothing while reads succeed.
    if constexpr (std::is_invocable_v<const What&>) {
        return what();
    } else {
        return std::string(what);
    }
}

// A name from the file as an error text shows it: whole when short, else its start, so that a
// message about a 64 KiB name is not 64 KiB long.
std::string shown(const std::string& name) { return shortened(name, 64); }

// Thrown by value from anywhere in the Reader and caught in readImage, so the reading methods need
// no error returns. The text is the finished message for the caller.
struct Fault {
    ReadOutcome outcome;
    std::string text;
};

// One entry of the section table, with its 32-bit fields widened to 64 bits so that address +
// extent and rawOffset + rawSize cannot wrap.
struct Section {
    // The position in the file's table, counted from 1. It is kept because sorting by address
    // loses that position, and messages and header offsets are worked out from it.
    std::uint32_t number;
    std::uint64_t address;
    // What the image maps: the virtual size, or the raw size when none is given.
    std::uint64_t extent;
    std::uint64_t rawOffset;
    std::uint64_t rawSize;
};

// Where an RVA lies in the file, and how many bytes from there belong to the same section's data.
struct Place {
    std::uint64_t offset;
    std::uint64_t available;
    // The section's data goes on past the file's end, so the file is what ran out.
    bool cutByFile;

    // Finishes the message of a scan that used up `available` without meeting its terminator, in
    // text and readThunks.
    const char* end() const { return cutByFile ? "the end of the file" : "the end of its section's data"; }
};

// Stays all zero when the header has no such entry, and the table readers take a zero RVA as "no
// table".
struct Directory {
    std::uint32_t rva = 0;
    std::uint32_t size = 0;
};

// Reads one image into one ImageInfo. The counts of bytes and functions grow over the object's
// life and are not reset, so an instance serves a single run. It keeps references to the bytes,
// limits and result, which must outlive it.
class Reader {
public:
    Reader(ImageBytes& bytes, const ReaderLimits& limits, ImageInfo& info)
        : m_bytes(bytes), m_limits(limits), m_info(info), m_fileSize(bytes.size()) {}

    // The data of resource type `type`, name `id`, its first language: empty when there is none.
    // Called after run(), which read the headers.
    std::string resource(std::uint32_t type, std::uint32_t id, std::size_t maxSize) {
        // Also covers a Reader whose headers have not been read, as the directory is then still
        // zero.
        if (m_resources.rva == 0 || m_resources.size == 0) {
            return std::string();
        }
        std::uint64_t directory = 0;
        // Three levels are walked: type, name, language. `directory` goes in by value and comes
        // back through the reference as the next level's offset, so one variable serves the whole
        // descent; the last call leaves it at the data entry.
        if (!resourceEntry(directory, type, "the resource directory of types", directory) ||
            !resourceEntry(directory, id, "the resource directory of names", directory) ||
            !resourceEntry(directory, anyEntry, "the resource directory of languages", directory)) {
            return std::string();
        }
        // A data entry: the RVA and size of the data, a code page, a reserved word.
        const Place entry = locate(m_resources.rva + directory, 16, "the resource data entry");
        const std::uint32_t rva = u32(entry.offset);
        const std::uint32_t size = u32(entry.offset + 4);
        // Checked before the string is allocated, so a size claimed by the file cannot ask for
        // more than the caller's maximum. This text is not charged to handOut; maxSize alone
        // bounds it.
        if (size > maxSize) {
            malformed("the resource of type " + std::to_string(type) + " and name " + std::to_string(id) + " holds " +
                      std::to_string(size) + " bytes, more than " + std::to_string(maxSize) + " (offset " +
                      hex(entry.offset + 4) + ")");
        }
        // Unlike the offsets inside the resource tree, which count from the resources' start, the
        // data entry holds an RVA of the image, so the directory's RVA is not added.
        const Place data = locate(rva, size, "the resource's data");
        std::string out(size, '\0');
        copy(data.offset, out.data(), size);
        return out;
    }

    // The headers must come first, as locate needs the sections and the imports need the thunk
    // width. A request for one kind skips the other; any other value of `tables` reads both.
    void run(ImageTables tables) {
        readHeaders();
        if (tables != ImageTables::imports) {
            readExports();
        }
        if (tables != ImageTables::exports) {
            readImports();
            readDelayImports();
        }
    }

private:
    [[noreturn]] static void fail(ReadOutcome outcome, std::string text) { throw Fault{outcome, std::move(text)}; }
    [[noreturn]] static void malformed(std::string text) { fail(ReadOutcome::malformed, std::move(text)); }

    // Subtracts rather than adds: offset + length could wrap round for a huge offset and pass,
    // while m_fileSize - offset is evaluated only once offset is known to be within the file.
    bool inFile(std::uint64_t offset, std::uint64_t length) const {
        return offset <= m_fileSize && length <= m_fileSize - offset;
    }

    // Gathers a range that one view may not cover, asking again from where the last view ended.
    void copy(std::uint64_t offset, void* out, std::size_t length) {
        auto* target = static_cast<std::uint8_t*>(out);
        while (length > 0) {
            const std::uint8_t* bytes = nullptr;
            const std::size_t got = m_bytes.view(offset, length, bytes);
            // An empty view must end the loop, since length would never shrink. It counts as a
            // failed read rather than a malformed image because callers have already checked the
            // range against the file's size.
            if (got == 0) {
                fail(ReadOutcome::readFailed, "the file cannot be read at offset " + hex(offset));
            }
            std::memcpy(target, bytes, got);
            target += got;
            offset += got;
            length -= got;
        }
    }

    // Little-endian, whatever the host. Read in place when one view holds the field, as nearly all do.
    std::uint64_t number(std::uint64_t offset, std::size_t width) {
        // Eight bytes hold the widest field read, a PE32+ thunk or image base; width must not
        // exceed that.
        std::uint8_t raw[8] = {};
        const std::uint8_t* bytes = nullptr;
        if (m_bytes.view(offset, width, bytes) < width) {
            copy(offset, raw, width);
            bytes = raw;
        }
        std::uint64_t value = 0;
        // Runs from the last byte to the first, so the highest byte is shifted up most. The bytes
        // 4d 5a give 0x5a, then 0x5a00 | 0x4d = 0x5a4d, the value readHeaders compares with.
        for (std::size_t i = width; i-- > 0;) {
            value = (value << 8) | bytes[i];
        }
        return value;
    }
    std::uint16_t u16(std::uint64_t offset) { return static_cast<std::uint16_t>(number(offset, 2)); }
    std::uint32_t u32(std::uint64_t offset) { return static_cast<std::uint32_t>(number(offset, 4)); }

    void readHeaders() {
        // The size test comes first: 0x40 bytes are just enough for the four-byte field at 0x3c
        // read below. Up to the PE signature a mismatch means notPe; after it, a broken header
        // means malformed.
        if (m_fileSize < 0x40 || u16(0) != 0x5a4d) {
            fail(ReadOutcome::notPe, "not a PE image (no MZ header at offset 0x0)");
        }
        const std::uint64_t peOffset = u32(0x3c);
        if (!inFile(peOffset, 4) || u32(peOffset) != 0x00004550) {
            fail(ReadOutcome::notPe, "not a PE image (no PE signature at offset " + hex(peOffset) + ")");
        }
        const std::uint64_t fileHeader = peOffset + 4;
        if (!inFile(fileHeader, 20)) {
            malformed("the file header runs past the end of the file (offset " + hex(fileHeader) + ")");
        }
        m_info.machine = u16(fileHeader);
        const std::uint16_t sectionCount = u16(fileHeader + 2);
        const std::uint16_t optionalSize = u16(fileHeader + 16);
        m_info.isDll = (u16(fileHeader + 18) & dllCharacteristic) != 0;

        const std::uint64_t optional = fileHeader + 20;
        // At least two bytes are needed for the magic, which decides how long the rest of the
        // header has to be.
        if (optionalSize < 2 || !inFile(optional, optionalSize)) {
            malformed("the optional header of " + std::to_string(optionalSize) +
                      " bytes runs past the end of the file (offset " + hex(optional) + ")");
        }
        const std::uint16_t magic = u16(optional);
        if (magic != pe32Magic && magic != pe32PlusMagic) {
            malformed("the optional header's magic " + hex(magic) + " is neither PE32 (0x10b) nor PE32+ (0x20b)" +
                      " (offset " + hex(optional) + ")");
        }
        m_info.is64Bit = magic == pe32PlusMagic;
        // Lookup table entries are as wide as the image's addresses; readThunks steps by this
        // width.
        m_thunkWidth = m_info.is64Bit ? 8 : 4;
        const std::uint64_t countField = m_info.is64Bit ? 108 : 92;
        // Once the header reaches past the directory count, the fixed fields read below, the
        // furthest at offset 60, lie inside it as well, and inFile has already placed the whole
        // header in the file.
        if (optionalSize < countField + 4) {
            malformed("the optional header of " + std::to_string(optionalSize) + " bytes is too short for a " +
                      (m_info.is64Bit ? "PE32+" : "PE32") + " header (offset " + hex(optional) + ")");
        }
        m_info.entryPoint = u32(optional + 16);
        m_imageBase = m_info.is64Bit ? number(optional + 24, 8) : u32(optional + 28);
        m_headersSize = u32(optional + 60);
        // The claimed count is cut to the entries that fit in the header. A PE32+ header of 240
        // bytes has room for (240 - 108 - 4) / 8 = 16, so a claim of 1000 gives 16 and a claim of
        // 2 stays 2.
        const std::uint64_t directoryCount =
            std::min<std::uint64_t>(u32(optional + countField), (optionalSize - countField - 4) / 8);
        const std::uint64_t directories = optional + countField + 4;
        // An index past the count gives a zero Directory, which is how an image without, say,
        // delay imports passes through unharmed.
        auto directory = [&](std::uint32_t index) {
            Directory d;
            if (index < directoryCount) {
                d.rva = u32(directories + 8ull * index);
                d.size = u32(directories + 8ull * index + 4);
            }
            return d;
        };
        m_exports = directory(exportDirectory);
        m_imports = directory(importDirectory);
        m_resources = directory(resourceDirectory);
        m_delayImports = directory(delayImportDirectory);
        // The section table follows the optional header's declared size, not the last directory
        // read, so padding between the two is stepped over.
        readSections(optional + optionalSize, sectionCount);
    }

    void readSections(std::uint64_t table, std::uint16_t count) {
        if (!inFile(table, sectionHeaderSize * count)) {
            malformed("the section table of " + std::to_string(count) + " entries runs past the end of the file" +
                      " (offset " + hex(table) + ")");
        }
        m_sections.reserve(count);
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint64_t header = table + sectionHeaderSize * i;
            // Address and virtual size are taken from offsets 12 and 8, raw offset and raw size
            // from 20 and 16: each pair stands in the opposite order in the header.
            Section s{i + 1, u32(header + 12), u32(header + 8), u32(header + 20), u32(header + 16)};
            if (s.extent == 0) {
                s.extent = s.rawSize;
            }
            // A section with neither size maps nothing and is left out, so it can neither hold an
            // RVA nor count as an overlap.
            if (s.extent != 0) {
                m_sections.push_back(s);
            }
        }
        // locate searches this list by bisection and needs it in address order.
        std::stable_sort(m_sections.begin(), m_sections.end(),
                         [](const Section& a, const Section& b) { return a.address < b.address; });
        // With the list sorted and empty sections gone, comparing neighbours finds any overlap. A
        // section at 0x1000 with extent 0x1000 may be followed by one at 0x2000; an extent of
        // 0x1001 is refused. locate relies on this to find a single section for an RVA.
        for (std::size_t i = 1; i < m_sections.size(); ++i) {
            const Section& before = m_sections[i - 1];
            if (before.address + before.extent > m_sections[i].address) {
                malformed("section " + std::to_string(m_sections[i].number) + " at RVA " + hex(m_sections[i].address) +
                          " overlaps section " + std::to_string(before.number) + " (offset " +
                          hex(table + sectionHeaderSize * (m_sections[i].number - 1)) + ")");
            }
        }
    }

    // The bytes `length` long at `rva`, all from the file and from one section's data.
    template <typename What>
    Place locate(std::uint64_t rva, std::uint64_t length, const What& what) {
        // Callers add offsets to RVAs in 64 bits, so a sum past 2^32 - 1 arrives here whole and is
        // refused instead of wrapping to a low address.
        if (rva > maxRva) {
            malformed(describe(what) + " lies past the 32-bit address space (RVA " + hex(rva) + ")");
        }
        // The headers end at their declared size or at the first section, whichever comes first,
        // so a large declared size cannot hide a section's bytes.
        const std::uint64_t firstSection = m_sections.empty() ? m_headersSize : m_sections.front().address;
        std::uint64_t offset = 0;
        std::uint64_t end = 0;
        if (rva < std::min<std::uint64_t>(m_headersSize, firstSection)) {
            // The headers are mapped as they lie in the file, so here the RVA is the file offset.
            offset = rva;
            end = std::min<std::uint64_t>(m_headersSize, firstSection);
        } else {
            // Finds the first section starting after the RVA; the one before it is the only
            // candidate, and the RVA must still fall within its extent, as there may be gaps
            // between sections.
            auto after = std::upper_bound(m_sections.begin(), m_sections.end(), rva,
                                          [](std::uint64_t value, const Section& s) { return value < s.address; });
            if (after == m_sections.begin() || rva - std::prev(after)->address >= std::prev(after)->extent) {
                malformed(describe(what) + " at RVA " + hex(rva) + " lies in no section of the image");
            }
            const Section& s = *std::prev(after);
            const std::uint64_t delta = rva - s.address;
            // Bytes of the file count only as far as both sizes reach. With address 0x1000, extent
            // 0x500, raw offset 0x400 and raw size 0x600, 0x500 bytes are backed; RVA 0x1100 gives
            // offset 0x500, end 0x900 and 0x400 bytes available.
            const std::uint64_t backed = std::min(s.rawSize, s.extent);
            if (delta >= backed) {
                malformed(describe(what) + " at RVA " + hex(rva) + " lies in section " + std::to_string(s.number) +
                          "'s uninitialised part, which the file does not hold");
            }
            offset = s.rawOffset + delta;
            end = s.rawOffset + backed;
        }
        // The file's end is tested before the section's, so a truncated file is reported as such
        // even when the range also leaves its section. An offset at the very end fails even for a
        // length of zero.
        if (offset >= m_fileSize || length > m_fileSize - offset) {
            malformed(describe(what) + " runs past the end of the file (offset " + hex(offset) + ")");
        }
        // `end` is above `offset` on both paths, by the header test or by delta < backed, so the
        // subtraction cannot wrap.
        if (length > end - offset) {
            malformed(describe(what) + " runs past the end of its section's data (offset " + hex(offset) + ")");
        }
        // A table or string of unknown length may run on for `available` bytes, which stops at the
        // file's end if the section's data claims to go further.
        return Place{offset, std::min(end, m_fileSize) - offset, end > m_fileSize};
    }

    template <typename What>
    std::string text(std::uint64_t rva, const What& what) {
        // One byte is enough to ask for, as the length is unknown; the scan below is then held to
        // what Place allows.
        const Place place = locate(rva, 1, what);
        std::string out;
        std::uint64_t offset = place.offset;
        std::uint64_t left = place.available;
        for (;;) {
            if (left == 0) {
                malformed(describe(what) + " has no terminating NUL before " + place.end() + " (offset " +
                          hex(place.offset) + ")");
            }
            const std::uint8_t* bytes = nullptr;
            // Asks for at most 4096 bytes at a time, so a short name does not request a view of
            // the rest of its section.
            const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(left, 4096));
            const std::size_t got = m_bytes.view(offset, wanted, bytes);
            if (got == 0) {
                fail(ReadOutcome::readFailed, "the file cannot be read at offset " + hex(offset));
            }
            const void* nul = std::memchr(bytes, 0, got);
            const std::size_t taken =
                nul != nullptr ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - bytes) : got;
            // Tested before appending, so `out` never grows past the limit, however far away the
            // NUL is. A name of exactly maxNameLength bytes is accepted.
            if (out.size() + taken > m_limits.maxNameLength) {
                malformed(describe(what) + " is longer than " + std::to_string(m_limits.maxNameLength) +
                          " bytes (offset " + hex(place.offset) + ")");
            }
            out.append(reinterpret_cast<const char*>(bytes), taken);
            if (nul != nullptr) {
                break;
            }
            offset += got;
            left -= got;
        }
        // The length is known only now, so the charge follows the read, with one byte more for the
        // terminator; an empty name thus still costs something.
        handOut(out.size() + 1, what, place.offset);
        return out;
    }

    // The one budget: every entry the result will hold and every copy of a name in it is counted here
    // before it is made, so tables that share a text or a table cannot multiply what the result
    // holds, or the time taken making it.
    template <typename What>
    void handOut(std::size_t bytes, const What& what, std::uint64_t offset) {
        // The sum is kept for the whole image, across exports, imports and delay imports. Whenever
        // this returns, m_heldBytes is at most maxResultBytes, which readExports needs when it
        // subtracts one from the other.
        m_heldBytes += bytes;
        if (m_heldBytes > m_limits.maxResultBytes) {
            malformed("the image's tables list more than " + std::to_string(m_limits.maxResultBytes) +
                      " bytes of entries and names, each counted every time it is listed (" + describe(what) +
                      ", offset " + hex(offset) + ")");
        }
    }

    // A name the loader looks a module or function up by: an empty one names nothing it could find.
    template <typename What>
    std::string lookupName(std::uint64_t rva, const What& what) {
        // The text is charged by the call to text; the second locate, on the failing path, just
        // recovers the file offset for the message.
        std::string name = text(rva, what);
        if (name.empty()) {
            malformed(describe(what) + " is empty (offset " + hex(locate(rva, 1, what).offset) + ")");
        }
        return name;
    }

    void readExports() {
        if (m_exports.rva == 0 || m_exports.size == 0) {
            return;
        }
        // Just the fixed 40-byte record is required here. The tables it points to are located on
        // their own and may lie elsewhere in the image.
        const Place directory = locate(m_exports.rva, exportDirectorySize, "the export directory");
        const std::uint32_t base = u32(directory.offset + 16);
        const std::uint32_t functionCount = u32(directory.offset + 20);
        const std::uint32_t nameCount = u32(directory.offset + 24);
        if (functionCount > m_limits.maxExports) {
            malformed("the export directory claims " + std::to_string(functionCount) + " functions, more than " +
                      std::to_string(m_limits.maxExports) + " (offset " + hex(directory.offset + 20) + ")");
        }
        // Keeps base + i from wrapping in the loop below. A base of 0xffffffff allows one
        // function; two would need ordinal 0x100000000 and are refused.
        if (functionCount > 0 && std::uint64_t{base} + functionCount - 1 > maxRva) {
            malformed("the export ordinals from base " + std::to_string(base) + " for " +
                      std::to_string(functionCount) + " functions pass 2^32 - 1 (offset " + hex(directory.offset + 16) +
                      ")");
        }
        if (functionCount == 0) {
            return;
        }
        const Place functions = locate(u32(directory.offset + 28), 4ull * functionCount, "the export address table");
        // Each name's text is read once, in the file's order, and moved into its export; only the
        // pairs (function index, name number) are sorted.
        std::vector<std::string> names;
        // Function index first, so sorting groups the names by function. If names 0, 1 and 2 take
        // indexes 2, 0 and 2, the result is (0,1), (2,0), (2,2), and function 2 finds its two
        // names side by side.
        std::vector<std::pair<std::uint32_t, std::uint32_t>> order;
        if (nameCount > 0) {
            const Place pointers = locate(u32(directory.offset + 32), 4ull * nameCount, "the export name table");
            const Place indexes = locate(u32(directory.offset + 36), 2ull * nameCount, "the export ordinal table");
            // Checked after the tables, so a count the file cannot hold is named as such; before the
            // space for the names is set aside.
            if (nameCount > m_limits.maxExports) {
                malformed("the export directory claims " + std::to_string(nameCount) + " names, more than " +
                          std::to_string(m_limits.maxExports) + " (offset " + hex(directory.offset + 24) + ")");
            }
            names.reserve(nameCount);
            order.reserve(nameCount);
            for (std::uint32_t i = 0; i < nameCount; ++i) {
                const std::uint16_t index = u16(indexes.offset + 2ull * i);
                // The value is an index into the address table, counted from 0 and without the
                // ordinal base, so it is compared with functionCount.
                if (index >= functionCount) {
                    malformed("export name " + std::to_string(i) + " takes function index " + std::to_string(index) +
                              ", past the export address table's " + std::to_string(functionCount) +
                              " entries (offset " + hex(indexes.offset + 2ull * i) + ")");
                }
                names.push_back(
                    text(u32(pointers.offset + 4ull * i), [i] { return "export name " + std::to_string(i); }));
                order.emplace_back(index, i);
            }
            // The name numbers are distinct, so this keeps the names of one function in table order.
            std::sort(order.begin(), order.end());
        }
        // Both counts were checked against the file above; no more is set aside than the budget allows.
        m_info.exports.reserve(std::min<std::uint64_t>(std::max(functionCount, nameCount),
                                                       (m_limits.maxResultBytes - m_heldBytes) / sizeof(ImageExport)));
        // Walks `order` in step with i. Each pass takes up the pairs of function i and moves on to
        // the next function's, so the whole pairing is one linear merge.
        auto named = order.begin();
        for (std::uint32_t i = 0; i < functionCount; ++i) {
            const std::uint32_t rva = u32(functions.offset + 4ull * i);
            ImageExport entry;
            entry.ordinal = base + i;
            const std::uint32_t ordinal = entry.ordinal;
            const auto forwarderWhat = [ordinal] { return "the forwarder of ordinal " + std::to_string(ordinal); };
            // An address inside the export directory's own range is no code or data but the text
            // of a forwarder. For a directory at 0x2000 of size 0x100, 0x2050 is a forwarder and
            // 0x2100 an ordinary RVA.
            const bool forwarded = rva >= m_exports.rva && rva - m_exports.rva < m_exports.size;
            if (forwarded) {
                entry.forwarder = text(rva, forwarderWhat);
            } else {
                entry.rva = rva;
            }
            const bool used = rva != 0;
            const auto last = std::find_if(named, order.end(), [i](const auto& pair) { return pair.first != i; });
            // A zero address marks an unused ordinal. It gives no entry, but its names must still
            // be passed over, or the next function would start at pairs that are not its own.
            if (!used) {
                named = last;
                continue;
            }
            const std::uint64_t address = functions.offset + 4ull * i;
            const auto entryWhat = [ordinal] { return "the export of ordinal " + std::to_string(ordinal); };
            handOut(sizeof(ImageExport), entryWhat, address);
            // No names: the function is exported by ordinal alone and gets one entry with an empty
            // name.
            if (named == last) {
                m_info.exports.push_back(std::move(entry));
                continue;
            }
            // Each name is an export of its own, with its own copy of the forwarder, counted as such;
            // the last takes the entry itself.
            const std::uint64_t forwarderOffset =
                forwarded && std::next(named) != last ? locate(rva, 1, forwarderWhat).offset : 0;
            for (;; ++named) {
                const std::uint32_t name = named->second;
                // Moving the entry is right only for the last name, since earlier ones still copy
                // from it. With three names, the first two copy and are charged here, while the
                // third uses the charge made before the loop.
                if (std::next(named) == last) {
                    m_info.exports.push_back(std::move(entry));
                    m_info.exports.back().name = std::move(names[name]);
                    break;
                }
                const auto againWhat = [&] {
                    return (forwarded ? forwarderWhat() : entryWhat()) + ", listed again for export name " +
                           std::to_string(name);
                };
                handOut(sizeof(ImageExport), againWhat, address);
                if (forwarded) {
                    handOut(entry.forwarder.size() + 1, againWhat, forwarderOffset);
                }
                // Charged above and then copied, forwarder included; the name itself was charged
                // when text read it and is moved, so it is not counted twice.
                m_info.exports.push_back(entry);
                m_info.exports.back().name = std::move(names[name]);
            }
            named = last;
        }
    }

    template <typename What>
    void addFunction(const What& what, std::uint64_t offset) {
        // One count runs over all dependencies, regular and delay-loaded, so the limit holds for
        // the image and not for each DLL.
        if (++m_functionCount > m_limits.maxImportedFunctions) {
            malformed("the image imports more than " + std::to_string(m_limits.maxImportedFunctions) + " functions");
        }
        handOut(sizeof(ImportedFunction), what, offset);
    }

    // Doubles as the mark of the last level: resourceEntry takes the first entry for it and
    // expects data there, not a subdirectory.
    static constexpr std::uint32_t anyEntry = 0xffffffffu;

    // In the resource directory at `directory` (an offset from the resources' start), the entry with
    // the numeric name `id`, or the first entry for anyEntry; `next` is where it points. A
    // subdirectory is wanted for every level but the last, whose entry points at data.
    bool resourceEntry(std::uint64_t directory, std::uint32_t id, const char* what, std::uint64_t& next) {
        const Place header = locate(m_resources.rva + directory, 16, what);
        const std::uint32_t named = u16(header.offset + 12);
        const std::uint32_t numbered = u16(header.offset + 14);
        const std::uint64_t count = std::uint64_t{named} + numbered;
        // Both counts are 16-bit, so the table is at most 8 * 131070 bytes, and locating it whole
        // bounds the loop below.
        const Place entries = locate(m_resources.rva + directory + 16, 8 * count, what);
        const bool last = id == anyEntry;
        // Entries named by text come before the numbered ones, so a search by number starts after
        // them; the last level takes whatever stands first.
        for (std::uint64_t i = last ? 0 : named; i < count; ++i) {
            const std::uint32_t name = u32(entries.offset + 8 * i);
            if (!last && name != id) {
                continue;
            }
            const std::uint32_t target = u32(entries.offset + 8 * i + 4);
            // The top bit tells a subdirectory from data and the other 31 bits are the offset:
            // 0x80000030 is a subdirectory at 0x30. Wanting it clear at the last level fixes the
            // depth, so a tree that points back into itself cannot keep the walk going.
            const bool subdirectory = (target & 0x80000000u) != 0;
            if (subdirectory == last) {
                malformed(std::string(what) + "'s entry " + std::to_string(i) + " points at " +
                          (subdirectory ? "a directory where data belongs" : "data where a directory belongs") +
                          " (offset " + hex(entries.offset + 8 * i + 4) + ")");
            }
            next = target & 0x7fffffffu;
            return true;
        }
        return false;
    }

    // The lookup table of one dependency: entries of the thunk's width up to a zero one.
    void readThunks(std::uint64_t rva, bool addressesAreVirtual, ImageDependency& dependency) {
        const auto what = [&dependency] { return "the import lookup table of " + shown(dependency.dllName); };
        const Place table = locate(rva, m_thunkWidth, what);
        // The entry's top bit, at the image's own width, says that the function is imported by
        // ordinal.
        const std::uint64_t ordinalFlag = m_info.is64Bit ? 1ull << 63 : 1ull << 31;
        for (std::uint64_t at = 0;; at += m_thunkWidth) {
            // The table has no stated length, so each step is checked against the bytes left in
            // the section's data before the entry is read.
            if (at + m_thunkWidth > table.available) {
                malformed(what() + " has no terminating entry before " + table.end() + " (offset " + hex(table.offset) +
                          ")");
            }
            const std::uint64_t entry = number(table.offset + at, m_thunkWidth);
            if (entry == 0) {
                return;
            }
            const std::size_t position = at / m_thunkWidth;
            const auto entryWhat = [&dependency, position] {
                return "import " + std::to_string(position) + " of " + shown(dependency.dllName);
            };
            // Counted and charged before the function is built, so a long table stops at the limit
            // rather than after filling memory.
            addFunction(entryWhat, table.offset + at);
            ImportedFunction function;
            if ((entry & ordinalFlag) != 0) {
                function.byOrdinal = true;
                // The ordinal is the low 16 bits: in a PE32 image 0x80000010 is an import by
                // ordinal 16.
                function.ordinal = static_cast<std::uint16_t>(entry & 0xffff);
            } else {
                // An RVA has 31 bits here; the loader would take the others as part of it, not drop them.
                if (!addressesAreVirtual && (entry >> 31) != 0) {
                    malformed(entryWhat() + " holds " + hex(entry) +
                              ", but bits 62 to 31 of an entry by name must be zero (offset " + hex(table.offset + at) +
                              ")");
                }
                const std::uint64_t nameRva = addressesAreVirtual ? virtualToRva(entry, what) : entry;
                // An entry by name points at a two-byte hint with the name's text right behind it,
                // hence nameRva + 2.
                function.hint = u16(locate(nameRva, 2, entryWhat).offset);
                function.name = lookupName(nameRva + 2, [&entryWhat] { return entryWhat() + "'s name"; });
            }
            dependency.functions.push_back(std::move(function));
        }
    }

    template <typename What>
    std::uint64_t virtualToRva(std::uint64_t address, const What& what) {
        // Tests the lower bound first so that the subtraction cannot wrap. With the image at
        // 0x10000000, address 0x10002040 gives RVA 0x2040.
        if (address < m_imageBase || address - m_imageBase > maxRva) {
            malformed(describe(what) + " holds the address " + hex(address) + ", outside the image at " +
                      hex(m_imageBase));
        }
        return address - m_imageBase;
    }

    template <typename What>
    void addDependency(const What& what, std::uint64_t offset) {
        // Checked before the DLL is added, so exactly maxDependencies are accepted; regular and
        // delay-loaded ones share the count, as both go into the same list.
        if (m_info.dependencies.size() >= m_limits.maxDependencies) {
            malformed("the image imports from more than " + std::to_string(m_limits.maxDependencies) + " DLLs");
        }
        handOut(sizeof(ImageDependency), what, offset);
    }

    void readImports() {
        if (m_imports.rva == 0) {
            return;
        }
        // The directory's stated size is not consulted. The walk ends at a terminating descriptor,
        // or with a Fault when locate runs out of data or a limit is reached.
        for (std::uint64_t i = 0;; ++i) {
            const auto what = [i] { return "import descriptor " + std::to_string(i); };
            const Place descriptor = locate(m_imports.rva + importDescriptorSize * i, importDescriptorSize, what);
            const std::uint32_t lookup = u32(descriptor.offset);
            const std::uint32_t name = u32(descriptor.offset + 12);
            const std::uint32_t addresses = u32(descriptor.offset + 16);
            // The system's loader stops at the first descriptor without a name or an address table.
            if (name == 0 || addresses == 0) {
                return;
            }
            addDependency(what, descriptor.offset);
            ImageDependency dependency;
            dependency.dllName = lookupName(name, [&what] { return what() + "'s DLL name"; });
            // Without a lookup table the address table stands in: in the file, before binding, it
            // holds the same entries.
            readThunks(lookup != 0 ? lookup : addresses, false, dependency);
            // Added once its functions are complete, so the list does not hold a half-read
            // dependency.
            m_info.dependencies.push_back(std::move(dependency));
        }
    }

    void readDelayImports() {
        if (m_delayImports.rva == 0) {
            return;
        }
        for (std::uint64_t i = 0;; ++i) {
            const auto what = [i] { return "delay-load descriptor " + std::to_string(i); };
            const Place descriptor = locate(m_delayImports.rva + delayDescriptorSize * i, delayDescriptorSize, what);
            const std::uint32_t attributes = u32(descriptor.offset);
            const std::uint32_t name = u32(descriptor.offset + 4);
            const std::uint32_t lookup = u32(descriptor.offset + 16);
            // The name alone ends this list; unlike the regular imports, a missing address table
            // is not looked at.
            if (name == 0) {
                return;
            }
            // Attribute bit 0 clear: the old layout, which holds addresses rather than RVAs.
            const bool addressesAreVirtual = (attributes & 1) == 0;
            addDependency(what, descriptor.offset);
            ImageDependency dependency;
            dependency.delayLoaded = true;
            const auto nameWhat = [&what] { return what() + "'s DLL name"; };
            dependency.dllName = lookupName(addressesAreVirtual ? virtualToRva(name, nameWhat) : name, nameWhat);
            // Without a lookup table the DLL is still listed, with no functions.
            if (lookup != 0) {
                // The flag goes along because the old layout's table entries are addresses too,
                // and readThunks must convert each one.
                readThunks(addressesAreVirtual ? virtualToRva(lookup, what) : lookup, addressesAreVirtual, dependency);
            }
            m_info.dependencies.push_back(std::move(dependency));
        }
    }

    ImageBytes& m_bytes;
    const ReaderLimits& m_limits;
    ImageInfo& m_info;
    // Taken once at construction, so all bounds checks measure against the same size.
    const std::uint64_t m_fileSize;
    std::uint64_t m_imageBase = 0;
    std::uint64_t m_headersSize = 0;
    // Set by readHeaders along with is64Bit: 4 for PE32, 8 for PE32+.
    std::size_t m_thunkWidth = 4;
    std::uint64_t m_heldBytes = 0;
    std::uint64_t m_functionCount = 0;
    Directory m_exports;
    Directory m_imports;
    Directory m_delayImports;
    Directory m_resources;
    // In address order, without overlaps or empty extents once readSections has returned; locate
    // depends on all three.
    std::vector<Section> m_sections;
};

} // namespace

// Reports failures of the image through the result, not by exception; exceptions other than Fault,
// such as a failed allocation, pass through. On failure `info` comes back empty, and `manifest` is
// untouched, as it is first written after run has succeeded.
ReadResult readImage(ImageBytes& bytes, ImageInfo& info, const ReaderLimits& limits, ImageTables tables,
                     ManifestRead* manifest) {
    // Cleared first because the reader appends to the lists in `info`; entries of an earlier call
    // would otherwise stay and count towards the dependency limit.
    info = ImageInfo();
    try {
        Reader reader(bytes, limits, info);
        reader.run(tables);
        if (manifest != nullptr) {
            *manifest = ManifestRead();
            // A fault here is the manifest's alone: the image stands.
            try {
                // Reuses the sections and resource directory that run has just read, so it must
                // stay after it. An image without such a resource leaves the text empty and sets
                // no problem.
                manifest->text = reader.resource(24, 2, manifest->maxSize);
            } catch (Fault& fault) {
                manifest->text.clear();
                manifest->problem = std::move(fault.text);
            }
        }
        return ReadResult{};
    } catch (Fault& fault) {
        // Drops what was read before the fault, so the caller does not take a partial list for a
        // complete one.
        info = ImageInfo();
        return ReadResult{fault.outcome, std::move(fault.text)};
    }
}

} // namespace storage::sharedlib::image
