#pragma once

// Builds small PE images in memory for the reader's tests: headers, one data section at RVA
// 0x1000, and export, import and delay-load tables laid out as linkers lay them, so a test can
// then break one claim and see the reader name it.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace storage::sharedlib::testkit {

class PeBuilder {
public:
    static constexpr std::uint32_t sectionRva = 0x1000;
    static constexpr std::uint32_t sectionOffset = 0x400;
    static constexpr std::uint32_t peOffset = 0x80;

    struct Function {
        std::uint32_t rva = 0;
        std::string forwarder;
    };
    struct Import {
        std::string name;
        std::uint16_t ordinal = 0;
        bool byOrdinal = false;
        // When not zero, the lookup entry as it stands in the file, instead of one made from the above.
        std::uint64_t raw = 0;
    };
    // An import descriptor by its RVAs, for tables that share a name or a lookup table.
    struct Descriptor {
        std::uint32_t lookup = 0;
        std::uint32_t name = 0;
        std::uint32_t addresses = 0;
    };

    explicit PeBuilder(bool pe32Plus = true) : m_pe32Plus(pe32Plus) {}

    bool pe32Plus() const { return m_pe32Plus; }
    std::size_t thunkWidth() const { return m_pe32Plus ? 8 : 4; }

    // Appends to the section, aligned to 4, and returns the RVA.
    std::uint32_t add(const void* bytes, std::size_t length) {
        while (m_data.size() % 4 != 0) {
            m_data.push_back(0);
        }
        const auto rva = static_cast<std::uint32_t>(sectionRva + m_data.size());
        const auto* begin = static_cast<const std::uint8_t*>(bytes);
        m_data.insert(m_data.end(), begin, begin + length);
        return rva;
    }
    std::uint32_t addText(const std::string& text) { return add(text.c_str(), text.size() + 1); }
    std::uint32_t reserve(std::size_t length) {
        const std::vector<std::uint8_t> zeros(length);
        return add(zeros.data(), length);
    }

    // Offset in the built file of an RVA inside the section.
    static std::uint32_t offsetOf(std::uint32_t rva) { return rva - sectionRva + sectionOffset; }

    // The entry point (a DLL's DllMain), which the loader runs: none unless set.
    void setEntryPoint(std::uint32_t rva) { m_entryPoint = rva; }

    void setDirectory(unsigned index, std::uint32_t rva, std::uint32_t size) {
        m_directories[index][0] = rva;
        m_directories[index][1] = size;
    }

    // The export directory; a forwarder's text lands inside it, as the format requires.
    void addExports(std::uint32_t base, const std::vector<Function>& functions,
                    const std::vector<std::pair<std::string, std::uint16_t>>& names) {
        const std::uint32_t directory = reserve(40);
        std::vector<std::uint32_t> addresses;
        for (const Function& f : functions) {
            addresses.push_back(f.forwarder.empty() ? f.rva : addText(f.forwarder));
        }
        std::vector<std::uint32_t> pointers;
        std::vector<std::uint16_t> indexes;
        for (const auto& [name, index] : names) {
            pointers.push_back(addText(name));
            indexes.push_back(index);
        }
        const std::uint32_t dllName = addText("built.dll");
        const std::uint32_t eat = add(addresses.data(), addresses.size() * 4);
        const std::uint32_t npt = add(pointers.data(), pointers.size() * 4);
        const std::uint32_t ot = add(indexes.data(), indexes.size() * 2);
        const std::uint32_t fields[] = {0,
                                        0,
                                        0,
                                        dllName,
                                        base,
                                        static_cast<std::uint32_t>(functions.size()),
                                        static_cast<std::uint32_t>(names.size()),
                                        eat,
                                        npt,
                                        ot};
        std::memcpy(&m_data[directory - sectionRva], fields, sizeof fields);
        setDirectory(0, directory, static_cast<std::uint32_t>(sectionRva + m_data.size() - directory));
    }

    // Lookup tables of the thunk width, terminated; returns the table's RVA.
    std::uint32_t addLookupTable(const std::vector<Import>& imports, std::uint64_t imageBase = 0) {
        std::vector<std::uint64_t> entries;
        for (const Import& import : imports) {
            if (import.raw != 0) {
                entries.push_back(import.raw);
            } else if (import.byOrdinal) {
                entries.push_back((m_pe32Plus ? 1ull << 63 : 1ull << 31) | import.ordinal);
            } else {
                // A hint of zero, then the name.
                const std::string hintAndName = std::string(2, '\0') + import.name;
                entries.push_back(imageBase + addText(hintAndName));
            }
        }
        entries.push_back(0);
        const std::uint32_t table = reserve(entries.size() * thunkWidth());
        for (std::size_t i = 0; i < entries.size(); ++i) {
            std::memcpy(&m_data[table - sectionRva + i * thunkWidth()], &entries[i], thunkWidth());
        }
        return table;
    }

    void addImports(const std::vector<std::pair<std::string, std::vector<Import>>>& dlls) {
        std::vector<Descriptor> descriptors;
        for (const auto& [dll, imports] : dlls) {
            const std::uint32_t name = addText(dll);
            const std::uint32_t lookup = addLookupTable(imports);
            descriptors.push_back({lookup, name, addLookupTable(imports)});
        }
        addDescriptors(descriptors);
    }

    // The import directory: these descriptors, then the zero one that ends them.
    void addDescriptors(const std::vector<Descriptor>& descriptors) {
        std::vector<std::uint32_t> words;
        for (const Descriptor& d : descriptors) {
            words.insert(words.end(), {d.lookup, 0, 0, d.name, d.addresses});
        }
        words.insert(words.end(), 5, 0);
        const std::uint32_t table = add(words.data(), words.size() * 4);
        setDirectory(1, table, static_cast<std::uint32_t>(words.size() * 4));
    }

    // Delay-load descriptors as Microsoft's linker lays them out (RVAs, attribute bit 0 set), or
    // the old layout of addresses when `virtualAddresses`.
    void addDelayImports(const std::vector<std::pair<std::string, std::vector<Import>>>& dlls,
                         bool virtualAddresses = false) {
        const std::uint64_t base = virtualAddresses ? imageBase() : 0;
        std::vector<std::uint32_t> descriptors;
        for (const auto& [dll, imports] : dlls) {
            const auto name = static_cast<std::uint32_t>(addText(dll) + base);
            const auto lookup = static_cast<std::uint32_t>(addLookupTable(imports, base) + base);
            const auto handle = static_cast<std::uint32_t>(reserve(8) + base);
            const auto addresses = static_cast<std::uint32_t>(reserve(8 * (imports.size() + 1)) + base);
            descriptors.insert(descriptors.end(),
                               {virtualAddresses ? 0u : 1u, name, handle, addresses, lookup, 0, 0, 0});
        }
        descriptors.insert(descriptors.end(), 8, 0);
        const std::uint32_t table = add(descriptors.data(), descriptors.size() * 4);
        setDirectory(13, table, static_cast<std::uint32_t>(descriptors.size() * 4));
    }

    // A resource directory holding one resource of type `type` and name `id` (language 0x409):
    // `data` as its bytes. Returns the directory's RVA.
    std::uint32_t addResource(std::uint32_t type, std::uint32_t id, const std::string& data) {
        const std::uint32_t root = reserve(24);
        const std::uint32_t names = reserve(24);
        const std::uint32_t languages = reserve(24);
        const std::uint32_t entry = reserve(16);
        const std::uint32_t bytes = add(data.data(), data.size());
        const auto put32 = [this](std::uint32_t rva, std::uint32_t value) {
            std::memcpy(&m_data[rva - sectionRva], &value, 4);
        };
        const auto directory = [&](std::uint32_t at, std::uint32_t name, std::uint32_t target) {
            const std::uint16_t one = 1;
            std::memcpy(&m_data[at - sectionRva + 14], &one, 2);
            put32(at + 16, name);
            put32(at + 20, target);
        };
        directory(root, type, 0x80000000u | (names - root));
        directory(names, id, 0x80000000u | (languages - root));
        directory(languages, 0x409, entry - root);
        put32(entry, bytes);
        put32(entry + 4, static_cast<std::uint32_t>(data.size()));
        setDirectory(2, root, static_cast<std::uint32_t>(sectionRva + m_data.size() - root));
        return root;
    }

    std::uint64_t imageBase() const { return m_pe32Plus ? 0x180000000ull : 0x10000000ull; }

    // Offsets of header fields in the built file, for tests that break them.
    static constexpr std::uint32_t sectionCountOffset = peOffset + 4 + 2;
    std::uint32_t optionalOffset() const { return peOffset + 24; }
    std::uint32_t sectionTableOffset() const { return optionalOffset() + optionalSize(); }
    std::uint32_t optionalSize() const { return m_pe32Plus ? 240 : 224; }
    // Where data directory `index` (0 exports, 1 imports, 13 delay-load imports) keeps its RVA.
    std::uint32_t directoryOffset(unsigned index) const {
        return optionalOffset() + (m_pe32Plus ? 112 : 96) + 8 * index;
    }

    // In a built file, points entries 1 to count - 1 of one export table at what entry 0 points at,
    // as tables that share one text do. `field` is the table's in the export directory: 28 for the
    // addresses, 32 for the name pointers.
    void shareExportEntries(std::vector<std::uint8_t>& file, std::uint32_t field, std::size_t count) const {
        const auto get = [&file](std::size_t at) {
            std::uint32_t value = 0;
            std::memcpy(&value, &file[at], 4);
            return value;
        };
        const std::uint32_t table = offsetOf(get(offsetOf(get(directoryOffset(0))) + field));
        for (std::size_t i = 1; i < count; ++i) {
            std::memcpy(&file[table + 4 * i], &file[table], 4);
        }
    }

    std::vector<std::uint8_t> build() const {
        const std::uint32_t rawSize = static_cast<std::uint32_t>((m_data.size() + 0x1ff) & ~std::size_t{0x1ff});
        std::vector<std::uint8_t> file(sectionOffset + rawSize);
        auto put16 = [&](std::size_t at, std::uint16_t v) { std::memcpy(&file[at], &v, 2); };
        auto put32 = [&](std::size_t at, std::uint32_t v) { std::memcpy(&file[at], &v, 4); };
        auto put64 = [&](std::size_t at, std::uint64_t v) { std::memcpy(&file[at], &v, 8); };
        put16(0, 0x5a4d);
        put32(0x3c, peOffset);
        put32(peOffset, 0x00004550);
        const std::uint32_t header = peOffset + 4;
        put16(header, m_pe32Plus ? 0x8664 : 0x014c);
        put16(header + 2, 1);
        put16(header + 16, static_cast<std::uint16_t>(optionalSize()));
        put16(header + 18, 0x2022);
        const std::uint32_t optional = optionalOffset();
        put16(optional, m_pe32Plus ? 0x20b : 0x10b);
        if (m_pe32Plus) {
            put64(optional + 24, imageBase());
        } else {
            put32(optional + 28, static_cast<std::uint32_t>(imageBase()));
        }
        put32(optional + 16, m_entryPoint);
        put32(optional + 32, 0x1000);
        put32(optional + 36, 0x200);
        put32(optional + 56, sectionRva + ((rawSize + 0xfff) & ~0xfffu));
        put32(optional + 60, sectionOffset);
        const std::uint32_t count = m_pe32Plus ? 108 : 92;
        put32(optional + count, 16);
        for (unsigned i = 0; i < 16; ++i) {
            put32(optional + count + 4 + 8 * i, m_directories[i][0]);
            put32(optional + count + 8 + 8 * i, m_directories[i][1]);
        }
        const std::uint32_t section = sectionTableOffset();
        std::memcpy(&file[section], ".data\0\0\0", 8);
        put32(section + 8, static_cast<std::uint32_t>(m_data.size()));
        put32(section + 12, sectionRva);
        put32(section + 16, rawSize);
        put32(section + 20, sectionOffset);
        put32(section + 36, 0xc0000040);
        if (!m_data.empty()) {
            std::memcpy(&file[sectionOffset], m_data.data(), m_data.size());
        }
        return file;
    }

private:
    bool m_pe32Plus;
    std::vector<std::uint8_t> m_data;
    std::uint32_t m_directories[16][2] = {};
    std::uint32_t m_entryPoint = 0;
};

} // namespace storage::sharedlib::testkit
