// The PE reader over images built in memory: what it reads from well-formed tables, and the claim
// it names when one is broken.

#include "PeBuilder.h"

#include "image/ImageBytes.h"
#include "image/PeReader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>

namespace storage::sharedlib::testkit {
namespace {

using image::MemoryBytes;
using image::ReadOutcome;
using image::ReadResult;

ReadResult read(const std::vector<std::uint8_t>& file, ImageInfo& info,
                const image::ReaderLimits& limits = image::ReaderLimits()) {
    MemoryBytes bytes(file.data(), file.size());
    return image::readImage(bytes, info, limits);
}

void put32(std::vector<std::uint8_t>& file, std::size_t at, std::uint32_t value) { std::memcpy(&file[at], &value, 4); }

PeBuilder sample(bool pe32Plus) {
    PeBuilder pe(pe32Plus);
    pe.addExports(5, {{0x2010, ""}, {0, ""}, {0, "NTDLL.RtlAllocateHeap"}, {0x2030, ""}},
                  {{"First", 0}, {"Alias", 0}, {"Forwarded", 2}});
    pe.addImports(
        {{"kernel32.dll", {{"GetTickCount", 0, false}, {"", 17, true}}}, {"user32.dll", {{"MessageBoxW", 0, false}}}});
    pe.addDelayImports({{"late.dll", {{"LateFunction", 0, false}, {"", 3, true}}}});
    return pe;
}

class WellFormed : public ::testing::TestWithParam<bool> {};

TEST_P(WellFormed, ReadsMachineExportsAndImports) {
    ImageInfo info;
    const ReadResult result = read(sample(GetParam()).build(), info);
    ASSERT_EQ(result.outcome, ReadOutcome::ok) << result.problem;
    EXPECT_EQ(info.is64Bit, GetParam());
    EXPECT_EQ(machineName(info.machine), GetParam() ? "x86-64" : "x86");
    EXPECT_TRUE(info.isDll);

    ASSERT_EQ(info.exports.size(), 4u);
    EXPECT_EQ(info.exports[0].ordinal, 5u);
    EXPECT_EQ(info.exports[0].name, "First");
    EXPECT_EQ(info.exports[1].name, "Alias");
    EXPECT_EQ(info.exports[1].rva, 0x2010u);
    EXPECT_EQ(info.exports[2].ordinal, 7u);
    EXPECT_EQ(info.exports[2].forwarder, "NTDLL.RtlAllocateHeap");
    EXPECT_EQ(info.exports[2].rva, 0u);
    EXPECT_EQ(info.exports[3].ordinal, 8u);
    EXPECT_EQ(info.exports[3].name, "");
    EXPECT_EQ(info.exports[3].rva, 0x2030u);

    ASSERT_EQ(info.dependencies.size(), 3u);
    EXPECT_EQ(info.dependencies[0].dllName, "kernel32.dll");
    ASSERT_EQ(info.dependencies[0].functions.size(), 2u);
    EXPECT_EQ(info.dependencies[0].functions[0].name, "GetTickCount");
    EXPECT_TRUE(info.dependencies[0].functions[1].byOrdinal);
    EXPECT_EQ(info.dependencies[0].functions[1].ordinal, 17);
    EXPECT_EQ(info.dependencies[1].dllName, "user32.dll");
    EXPECT_FALSE(info.dependencies[1].delayLoaded);
    EXPECT_EQ(info.dependencies[2].dllName, "late.dll");
    EXPECT_TRUE(info.dependencies[2].delayLoaded);
    ASSERT_EQ(info.dependencies[2].functions.size(), 2u);
    EXPECT_EQ(info.dependencies[2].functions[0].name, "LateFunction");
    EXPECT_EQ(info.dependencies[2].functions[1].ordinal, 3);
}

// The old layout holds 32-bit addresses, so only PE32 images have it.
TEST(OldDelayLoadLayout, ReadsAddressesAsRvasFromTheImageBase) {
    PeBuilder pe(false);
    pe.addDelayImports({{"old.dll", {{"OldFunction", 0, false}}}}, true);
    ImageInfo info;
    const ReadResult result = read(pe.build(), info);
    ASSERT_EQ(result.outcome, ReadOutcome::ok) << result.problem;
    ASSERT_EQ(info.dependencies.size(), 1u);
    EXPECT_EQ(info.dependencies[0].dllName, "old.dll");
    ASSERT_EQ(info.dependencies[0].functions.size(), 1u);
    EXPECT_EQ(info.dependencies[0].functions[0].name, "OldFunction");
}

// A cut anywhere gives either the whole answer (the cut fell after every table) or an error; never
// a crash, a read outside the bytes (the sanitizers watch) or a partial answer.
TEST_P(WellFormed, EveryTruncationFailsCleanlyOrReadsEverything) {
    const std::vector<std::uint8_t> whole = sample(GetParam()).build();
    ImageInfo full;
    ASSERT_EQ(read(whole, full).outcome, ReadOutcome::ok);
    for (std::size_t cut = 0; cut < whole.size(); ++cut) {
        const std::vector<std::uint8_t> part(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
        ImageInfo info;
        const ReadResult result = read(part, info);
        if (result.outcome == ReadOutcome::ok) {
            EXPECT_EQ(info.exports.size(), full.exports.size()) << "cut at " << cut;
            EXPECT_EQ(info.dependencies.size(), full.dependencies.size()) << "cut at " << cut;
        } else {
            EXPECT_TRUE(result.problem.find("the end of the file") != std::string::npos ||
                        result.problem.find("not a PE image") != std::string::npos)
                << "cut at " << cut << ": " << result.problem;
            EXPECT_TRUE(info.exports.empty() && info.dependencies.empty());
        }
    }
}

// The same sweep over a real DLL from MinGW's linker, byte by byte.
TEST(RealDll, EveryTruncationFailsCleanlyOrReadsEverything) {
    std::ifstream in(KX_TINY_DLL, std::ios::binary);
    const std::vector<std::uint8_t> whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ImageInfo full;
    ASSERT_EQ(read(whole, full).outcome, ReadOutcome::ok);
    ASSERT_EQ(full.exports.size(), 1u);
    EXPECT_EQ(full.exports[0].name, "tiny_named");
    ASSERT_EQ(full.dependencies.size(), 1u);
    EXPECT_EQ(full.dependencies[0].dllName, "KERNEL32.dll");
    for (std::size_t cut = 0; cut < whole.size(); ++cut) {
        const std::vector<std::uint8_t> part(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
        ImageInfo info;
        const ReadResult result = read(part, info);
        if (result.outcome == ReadOutcome::ok) {
            EXPECT_EQ(info.exports.size(), 1u) << "cut at " << cut;
            EXPECT_EQ(info.dependencies.size(), 1u) << "cut at " << cut;
        } else {
            EXPECT_TRUE(result.problem.find("the end of the file") != std::string::npos ||
                        result.problem.find("not a PE image") != std::string::npos)
                << "cut at " << cut << ": " << result.problem;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, WellFormed, ::testing::Bool(),
                         [](const auto& row) { return row.param ? "Pe32Plus" : "Pe32"; });

struct HostileCase {
    const char* name;
    std::function<std::vector<std::uint8_t>()> file;
    ReadOutcome outcome;
    // Part of the reader's text, or "" for a file read whole.
    const char* says;
    image::ReaderLimits limits = image::ReaderLimits();
};

void PrintTo(const HostileCase& c, std::ostream* out) { *out << c.name; }

std::uint32_t exportDirectoryOffset(const PeBuilder& pe, const std::vector<std::uint8_t>& file) {
    std::uint32_t rva = 0;
    std::memcpy(&rva, &file[pe.directoryOffset(0)], 4);
    return PeBuilder::offsetOf(rva);
}

// The sample with one 32-bit field of its export directory replaced.
std::function<std::vector<std::uint8_t>()> exportField(std::uint32_t field, std::uint32_t value) {
    return [=] {
        const PeBuilder pe = sample(true);
        std::vector<std::uint8_t> file = pe.build();
        put32(file, exportDirectoryOffset(pe, file) + field, value);
        return file;
    };
}

std::function<std::vector<std::uint8_t>()> withSections(std::uint16_t count, std::size_t tableBytes) {
    return [=] {
        const PeBuilder pe(true);
        std::vector<std::uint8_t> file = pe.build();
        std::memcpy(&file[PeBuilder::sectionCountOffset], &count, 2);
        file.resize(pe.sectionTableOffset() + tableBytes);
        return file;
    };
}

// A PE32+ image importing from a.dll through one lookup entry: `entry` as it is, or with the RVA of a
// real hint and name in its low bits.
std::function<std::vector<std::uint8_t>()> nameEntryWith(std::uint64_t entry, bool pointAtAName = true) {
    return [=] {
        PeBuilder pe(true);
        const std::uint32_t hintAndName = pe.addText(std::string(2, '\0') + "F");
        pe.addImports({{"a.dll", {{"", 0, false, pointAtAName ? entry | hintAndName : entry}}}});
        return pe.build();
    };
}

// A PE32+ image importing these, through the import directory or the delay-load one.
std::function<std::vector<std::uint8_t>()>
importing(const std::vector<std::pair<std::string, std::vector<PeBuilder::Import>>>& dlls, bool delayed = false) {
    return [=] {
        PeBuilder pe(true);
        if (delayed) {
            pe.addDelayImports(dlls);
        } else {
            pe.addImports(dlls);
        }
        return pe.build();
    };
}

image::ReaderLimits shortNames() {
    image::ReaderLimits limits;
    limits.maxNameLength = 8;
    return limits;
}

const HostileCase hostileCases[] = {
    {"Empty", [] { return std::vector<std::uint8_t>(); }, ReadOutcome::notPe, "not a PE image (no MZ header"},
    {"Elf",
     [] {
         std::vector<std::uint8_t> file(256);
         std::memcpy(file.data(),
                     "\x7f"
                     "ELF",
                     4);
         return file;
     },
     ReadOutcome::notPe, "not a PE image"},
    {"PeSignaturePastTheEnd",
     [] {
         std::vector<std::uint8_t> file = sample(true).build();
         put32(file, 0x3c, 0xfffffff0);
         return file;
     },
     ReadOutcome::notPe, "no PE signature at offset 0xfffffff0"},
    {"UnknownOptionalMagic",
     [] {
         const PeBuilder pe(true);
         std::vector<std::uint8_t> file = pe.build();
         file[pe.optionalOffset()] = 0x07;
         return file;
     },
     ReadOutcome::malformed, "is neither PE32 (0x10b) nor PE32+ (0x20b)"},
    {"FunctionCountNear2To32", exportField(20, 0xfffffffe), ReadOutcome::malformed, "claims 4294967294 functions"},
    {"NameCountNear2To32", exportField(24, 0xffffffff), ReadOutcome::malformed,
     "the export name table runs past the end of the file"},
    {"OrdinalBaseOverflows", exportField(16, 0xfffffffe), ReadOutcome::malformed, "pass 2^32 - 1"},
    {"ExportTableRvaPastTheEnd", exportField(28, 0x7ffffff0), ReadOutcome::malformed,
     "the export address table at RVA 0x7ffffff0 lies in no section"},
    {"NameTableOverlapsAddressTable",
     [] {
         const PeBuilder pe = sample(true);
         std::vector<std::uint8_t> file = pe.build();
         const std::uint32_t directory = exportDirectoryOffset(pe, file);
         std::uint32_t addresses = 0;
         std::memcpy(&addresses, &file[directory + 28], 4);
         put32(file, directory + 32, addresses);
         return file;
     },
     ReadOutcome::malformed, "export name 0 at RVA 0x2010 lies in no section"},
    {"NameWithoutItsNul",
     [] {
         PeBuilder pe(true);
         pe.addExports(1, {{0x1000, ""}}, {{"Name", 0}});
         // The name points at the last bytes of the section's data, which hold no NUL.
         const std::uint32_t tail = pe.add("xxxx", 4);
         std::vector<std::uint8_t> file = pe.build();
         const std::uint32_t directory = exportDirectoryOffset(pe, file);
         std::uint32_t pointers = 0;
         std::memcpy(&pointers, &file[directory + 32], 4);
         put32(file, PeBuilder::offsetOf(pointers), tail);
         return file;
     },
     ReadOutcome::malformed, "export name 0 has no terminating NUL before the end of its section's data"},
    {"NameLongerThanTheLimit",
     [] {
         PeBuilder pe(true);
         pe.addExports(1, {{0x1000, ""}}, {{"ALongerName", 0}});
         return pe.build();
     },
     ReadOutcome::malformed, "export name 0 is longer than 8 bytes", shortNames()},
    {"NameIndexPastTheAddressTable",
     [] {
         PeBuilder pe(true);
         pe.addExports(1, {{0x1000, ""}}, {{"Name", 7}});
         return pe.build();
     },
     ReadOutcome::malformed, "takes function index 7, past the export address table's 1 entries"},
    {"SectionsOf65535FitInTheFile", withSections(0xffff, std::size_t{0xffff} * 40), ReadOutcome::ok, ""},
    {"SectionsOf65535PastTheEnd", withSections(0xffff, 100), ReadOutcome::malformed,
     "the section table of 65535 entries runs past the end of the file"},
    {"OverlappingSections",
     [] {
         PeBuilder pe(true);
         pe.reserve(16);
         std::vector<std::uint8_t> file = pe.build();
         const std::uint16_t two = 2;
         std::memcpy(&file[PeBuilder::sectionCountOffset], &two, 2);
         file.insert(file.begin() + pe.sectionTableOffset() + 40, file.begin() + pe.sectionTableOffset(),
                     file.begin() + pe.sectionTableOffset() + 40);
         return file;
     },
     ReadOutcome::malformed, "section 2 at RVA 0x1000 overlaps section 1"},
    {"ForwarderLoop",
     [] {
         PeBuilder pe(true);
         pe.addExports(1, {{0, "built.Loop"}}, {{"Loop", 0}});
         return pe.build();
     },
     ReadOutcome::ok, ""},
    {"ImportCycle",
     [] {
         PeBuilder pe(true);
         pe.addImports({{"built.dll", {{"Loop", 0, false}}}, {"built.dll", {{"Loop", 0, false}}}});
         return pe.build();
     },
     ReadOutcome::ok, ""},
    {"LookupTableWithoutItsEnd",
     [] {
         PeBuilder pe(true);
         const std::uint32_t name = pe.addText("a.dll");
         const std::uint32_t descriptors = pe.reserve(40);
         pe.setDirectory(1, descriptors, 40);
         // Ordinal thunks up to the end of the section's data, no zero entry among them.
         const std::vector<std::uint64_t> ordinals(4, (1ull << 63) | 1);
         const std::uint32_t table = pe.add(ordinals.data(), 32);
         std::vector<std::uint8_t> file = pe.build();
         put32(file, PeBuilder::offsetOf(descriptors), table);
         put32(file, PeBuilder::offsetOf(descriptors) + 12, name);
         put32(file, PeBuilder::offsetOf(descriptors) + 16, table);
         return file;
     },
     ReadOutcome::malformed, "has no terminating entry before the end of its section's data"},
    {"TooManyImports",
     [] {
         PeBuilder pe(true);
         pe.addImports({{"a.dll", {{"", 1, true}, {"", 2, true}, {"", 3, true}}}});
         return pe.build();
     },
     ReadOutcome::malformed, "imports more than 2 functions",
     [] {
         image::ReaderLimits limits;
         limits.maxImportedFunctions = 2;
         return limits;
     }()},
    {"SectionDataPastTheEnd",
     [] {
         std::vector<std::uint8_t> file = sample(true).build();
         file.resize(PeBuilder::sectionOffset + 0x20);
         return file;
     },
     ReadOutcome::malformed, "runs past the end of the file (offset 0x"},
    {"DelayAddressBelowTheImage",
     [] {
         PeBuilder pe(false);
         pe.addDelayImports({{"old.dll", {{"F", 0, false}}}}, true);
         std::vector<std::uint8_t> file = pe.build();
         put32(file, pe.optionalOffset() + 28, 0x7fff0000);
         return file;
     },
     ReadOutcome::malformed, "outside the image at 0x7fff0000"},
    // In PE32+ an entry by name holds a 31-bit RVA: bits 62 to 31 must be zero, not masked away.
    {"NameEntryWithBit31Set", nameEntryWith(0x80000009, false), ReadOutcome::malformed,
     "import 0 of a.dll holds 0x80000009, but bits 62 to 31 of an entry by name must be zero (offset 0x"},
    {"NameEntryWithBit32Set", nameEntryWith(1ull << 32), ReadOutcome::malformed,
     "bits 62 to 31 of an entry by name must be zero"},
    {"NameEntryWithBit62Set", nameEntryWith(1ull << 62), ReadOutcome::malformed,
     "bits 62 to 31 of an entry by name must be zero"},
    // No loader takes a DLL or a function by an empty name, so none is listed as one.
    {"EmptyDllName", importing({{"", {{"F", 0, false}}}}), ReadOutcome::malformed,
     "import descriptor 0's DLL name is empty (offset 0x"},
    {"EmptyFunctionName", importing({{"a.dll", {{"F", 0, false}, {"", 0, false}}}}), ReadOutcome::malformed,
     "import 1 of a.dll's name is empty (offset 0x"},
    {"EmptyDelayDllName", importing({{"", {{"F", 0, false}}}}, true), ReadOutcome::malformed,
     "delay-load descriptor 0's DLL name is empty (offset 0x"},
    {"EmptyDelayFunctionName", importing({{"late.dll", {{"", 0, false}}}}, true), ReadOutcome::malformed,
     "import 0 of late.dll's name is empty (offset 0x"},
    {"MoreExportNamesThanTheLimit",
     [] {
         PeBuilder pe(true);
         pe.addExports(1, {{0x1000, ""}}, {{"A", 0}, {"B", 0}, {"C", 0}});
         return pe.build();
     },
     ReadOutcome::malformed, "the export directory claims 3 names, more than 2 (offset 0x",
     [] {
         image::ReaderLimits limits;
         limits.maxExports = 2;
         return limits;
     }()},
};

class Hostile : public ::testing::TestWithParam<HostileCase> {};

TEST_P(Hostile, NamesTheClaimThatFailed) {
    const HostileCase& c = GetParam();
    ImageInfo info;
    const ReadResult result = read(c.file(), info, c.limits);
    EXPECT_EQ(result.outcome, c.outcome) << result.problem;
    EXPECT_NE(result.problem.find(c.says), std::string::npos) << result.problem;
}

INSTANTIATE_TEST_SUITE_P(Rows, Hostile, ::testing::ValuesIn(hostileCases),
                         [](const auto& row) { return std::string(row.param.name); });

// The text a result holds, every copy counted, each with the NUL it had in the file.
std::uint64_t textHeld(const ImageInfo& info) {
    std::uint64_t total = 0;
    for (const ImageExport& e : info.exports) {
        total += e.name.size() + 1 + (e.forwarder.empty() ? 0 : e.forwarder.size() + 1);
    }
    for (const ImageDependency& d : info.dependencies) {
        total += d.dllName.size() + 1;
        for (const ImportedFunction& f : d.functions) {
            total += f.name.size() + 1;
        }
    }
    return total;
}

// Exports whose address table (`field` 28) or name table (32) points every entry where its first
// points.
std::vector<std::uint8_t> exportsSharingTheFirst(std::uint32_t field, const std::vector<PeBuilder::Function>& functions,
                                                 const std::vector<std::pair<std::string, std::uint16_t>>& names) {
    PeBuilder pe(true);
    pe.addExports(1, functions, names);
    std::vector<std::uint8_t> file = pe.build();
    pe.shareExportEntries(file, field, field == 28 ? functions.size() : names.size());
    return file;
}

constexpr std::size_t longText = 60000;

std::string longName(char c) { return std::string(longText, c); }

struct SharedTextCase {
    const char* name;
    // A small file whose tables hand out one long text `copies` times.
    std::function<std::vector<std::uint8_t>(std::size_t copies)> file;
};

void PrintTo(const SharedTextCase& c, std::ostream* out) { *out << c.name; }

const SharedTextCase sharedTextCases[] = {
    {"ForwarderUnderManyNames",
     [](std::size_t copies) {
         PeBuilder pe(true);
         std::vector<std::pair<std::string, std::uint16_t>> names;
         for (std::size_t i = 0; i < copies; ++i) {
             names.emplace_back("n" + std::to_string(i), 0);
         }
         pe.addExports(1, {{0, "b." + longName('f')}}, names);
         return pe.build();
     }},
    {"ForwarderOfManyFunctions",
     [](std::size_t copies) {
         std::vector<PeBuilder::Function> functions(copies, {0x100000, ""});
         functions[0].forwarder = "b." + longName('f');
         return exportsSharingTheFirst(28, functions, {});
     }},
    {"NameOfManyFunctions",
     [](std::size_t copies) {
         std::vector<std::pair<std::string, std::uint16_t>> names{{longName('n'), 0}};
         for (std::size_t i = 1; i < copies; ++i) {
             names.emplace_back("", static_cast<std::uint16_t>(i));
         }
         return exportsSharingTheFirst(32, std::vector<PeBuilder::Function>(copies, {0x100000, ""}), names);
     }},
    {"DllNameOfManyDescriptors",
     [](std::size_t copies) {
         PeBuilder pe(true);
         const std::uint32_t name = pe.addText(longName('d'));
         const std::uint32_t table = pe.addLookupTable({{"", 1, true}});
         pe.addDescriptors(std::vector<PeBuilder::Descriptor>(copies, {table, name, table}));
         return pe.build();
     }},
    {"FunctionNameOfManyDescriptors",
     [](std::size_t copies) {
         PeBuilder pe(true);
         const std::uint32_t table = pe.addLookupTable({{longName('i'), 0, false}});
         std::vector<PeBuilder::Descriptor> descriptors;
         for (std::size_t i = 0; i < copies; ++i) {
             descriptors.push_back({table, pe.addText("d" + std::to_string(i) + ".dll"), table});
         }
         pe.addDescriptors(descriptors);
         return pe.build();
     }},
};

class SharedText : public ::testing::TestWithParam<SharedTextCase> {};

// However the tables share a text, each copy the result holds counts against one budget.
TEST_P(SharedText, CountsAgainstTheBudgetEachTimeItIsHandedOut) {
    image::ReaderLimits limits;
    limits.maxResultBytes = 1u << 20;
    ImageInfo info;
    const ReadResult fits = read(GetParam().file(16), info, limits);
    ASSERT_EQ(fits.outcome, ReadOutcome::ok) << fits.problem;
    EXPECT_GE(textHeld(info), 16 * longText);
    EXPECT_LE(textHeld(info), limits.maxResultBytes);

    const ReadResult over = read(GetParam().file(20), info, limits);
    EXPECT_EQ(over.outcome, ReadOutcome::malformed);
    EXPECT_NE(over.problem.find("the image's tables list more than 1048576 bytes of entries and names"),
              std::string::npos)
        << over.problem;
}

INSTANTIATE_TEST_SUITE_P(Rows, SharedText, ::testing::ValuesIn(sharedTextCases),
                         [](const auto& row) { return std::string(row.param.name); });

// One 60,000-byte forwarder under 10,000 names, a file of 200 KB, once held 600 MB.
TEST(SharedText, AForwarderUnderTenThousandNamesStopsAtTheDefaultBudget) {
    const std::vector<std::uint8_t> file = sharedTextCases[0].file(10000);
    ASSERT_LT(file.size(), 256u * 1024);
    ImageInfo info;
    const ReadResult result = read(file, info);
    EXPECT_EQ(result.outcome, ReadOutcome::malformed);
    EXPECT_NE(result.problem.find("more than 67108864 bytes of entries and names"), std::string::npos)
        << result.problem;
    EXPECT_NE(result.problem.find("the forwarder of ordinal 1, listed again for export name "), std::string::npos)
        << result.problem;
}

// The sample with its import directory moved past the end of the file, or its export address table.
std::vector<std::uint8_t> sampleWithBrokenImports() {
    const PeBuilder pe = sample(true);
    std::vector<std::uint8_t> file = pe.build();
    put32(file, pe.directoryOffset(1), 0x7ffffff0);
    return file;
}

std::vector<std::uint8_t> sampleWithBrokenExports() {
    const PeBuilder pe = sample(true);
    std::vector<std::uint8_t> file = pe.build();
    put32(file, exportDirectoryOffset(pe, file) + 28, 0x7ffffff0);
    return file;
}

// A message names a DLL by the start of its name, so a 60,000-byte name does not make a 60 KB line.
TEST(ErrorText, ShowsOnlyTheStartOfALongDllName) {
    PeBuilder pe(true);
    pe.addImports({{std::string(longText, 'd'), {{"", 0, false, 0x80000009}}}});
    ImageInfo info;
    const ReadResult result = read(pe.build(), info);
    EXPECT_EQ(result.outcome, ReadOutcome::malformed);
    EXPECT_LT(result.problem.size(), 200u) << result.problem.substr(0, 200);
    EXPECT_NE(result.problem.find("import 0 of " + std::string(64, 'd') + "... holds 0x80000009"), std::string::npos)
        << result.problem.substr(0, 200);
}

// Only the tables asked for are parsed: a broken table that is not asked for is not met.
TEST(OnlyTheTablesAsked, ExportsReadBesideABrokenImportTable) {
    ImageInfo info;
    ASSERT_EQ(read(sampleWithBrokenImports(), info).outcome, ReadOutcome::malformed);
    const std::vector<std::uint8_t> file = sampleWithBrokenImports();
    MemoryBytes fileBytes(file.data(), file.size());
    const ReadResult result = image::readImage(fileBytes, info, image::ReaderLimits(), ImageTables::exports);
    ASSERT_EQ(result.outcome, ReadOutcome::ok) << result.problem;
    EXPECT_EQ(info.exports.size(), 4u);
    EXPECT_TRUE(info.dependencies.empty());
    EXPECT_TRUE(info.is64Bit);
}

TEST(OnlyTheTablesAsked, ImportsReadBesideABrokenExportTable) {
    ImageInfo info;
    const std::vector<std::uint8_t> file = sampleWithBrokenExports();
    ASSERT_EQ(read(file, info).outcome, ReadOutcome::malformed);
    MemoryBytes bytes(file.data(), file.size());
    const ReadResult result = image::readImage(bytes, info, image::ReaderLimits(), ImageTables::imports);
    ASSERT_EQ(result.outcome, ReadOutcome::ok) << result.problem;
    EXPECT_TRUE(info.exports.empty());
    ASSERT_EQ(info.dependencies.size(), 3u);
    EXPECT_EQ(info.dependencies[2].dllName, "late.dll");
}

// Records where each view starts, over bytes in memory.
class WatchedBytes final : public image::ImageBytes {
public:
    explicit WatchedBytes(const std::vector<std::uint8_t>& file) : m_file(file) {}

    std::uint64_t size() const noexcept override { return m_file.size(); }
    std::size_t view(std::uint64_t offset, std::size_t wanted, const std::uint8_t*& bytes) override {
        if (offset >= m_from) {
            m_lowest = std::min(m_lowest, offset);
        }
        bytes = m_file.data() + offset;
        return wanted;
    }

    // The lowest offset at or past `from` that a view started at.
    void watchFrom(std::uint64_t from) { m_from = from; }
    std::uint64_t lowestWatched() const { return m_lowest; }

private:
    const std::vector<std::uint8_t>& m_file;
    std::uint64_t m_from = 0;
    std::uint64_t m_lowest = ~std::uint64_t{0};
};

// 4,096 descriptors over one shared table of 256 ordinals: a million imports in 100 KB. Listing the
// exports reads none of it.
TEST(OnlyTheTablesAsked, ExportsOfAFileWithAHugeImportTableViewNoneOfIt) {
    PeBuilder pe(true);
    pe.addExports(1, {{0x100000, ""}}, {{"Only", 0}});
    std::vector<PeBuilder::Import> ordinals;
    for (std::uint16_t i = 1; i <= 256; ++i) {
        ordinals.push_back({"", i, true});
    }
    const std::uint32_t importsStart = pe.addText("a.dll");
    const std::uint32_t table = pe.addLookupTable(ordinals);
    pe.addDescriptors(std::vector<PeBuilder::Descriptor>(4096, {table, importsStart, table}));
    const std::vector<std::uint8_t> file = pe.build();
    WatchedBytes bytes(file);
    bytes.watchFrom(PeBuilder::offsetOf(importsStart));
    ImageInfo info;
    const ReadResult result = image::readImage(bytes, info, image::ReaderLimits(), ImageTables::exports);
    ASSERT_EQ(result.outcome, ReadOutcome::ok) << result.problem;
    ASSERT_EQ(info.exports.size(), 1u);
    EXPECT_EQ(bytes.lowestWatched(), ~std::uint64_t{0}) << "a view at offset " << bytes.lowestWatched();
}

} // namespace
} // namespace storage::sharedlib::testkit
