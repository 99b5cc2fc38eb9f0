// The probe's --exports and --imports over small files whose tables repeat one long text many
// times: each listing stays a small multiple of what the file holds, ordinary names keep their
// lines, and each listing reads only its own table.

#include "../support/Fixtures.h"
#include "PeBuilder.h"

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace storage::sharedlib::testkit {
namespace {

struct Listing {
    int status = -1;
    std::vector<std::string> lines;
    std::size_t bytes = 0;
};

Listing runProbe(const std::string& option, const std::filesystem::path& file) {
    const std::string command = std::string("'") + KX_PROBE + "' " + option + " '" + file.string() + "' 2>&1";
    Listing listing;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return listing;
    }
    std::string output;
    char buffer[65536];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        output.append(buffer, got);
    }
    const int status = ::pclose(pipe);
    listing.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    listing.bytes = output.size();
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        listing.lines.push_back(line);
    }
    return listing;
}

std::filesystem::path writeImage(const TempDir& dir, const std::vector<std::uint8_t>& bytes) {
    return dir.write("image.dll", std::string(bytes.begin(), bytes.end()));
}

constexpr std::size_t longText = 60000;
constexpr std::size_t copies = 16;

std::string repeated(const std::string& text, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) {
        out += text;
    }
    return out;
}

std::string quotedStart(char c) { return '"' + std::string(32, c) + "\"..."; }

struct RepeatCase {
    const char* name;
    const char* option;
    std::function<std::vector<std::uint8_t>()> file;
    std::size_t lines;
    // A later line, exactly.
    std::size_t lineNumber;
    std::string line;
};

void PrintTo(const RepeatCase& c, std::ostream* out) { *out << c.name; }

const RepeatCase repeatCases[] = {
    {"DllNameOfManyDescriptors", "--imports",
     [] {
         PeBuilder pe(true);
         const std::uint32_t name = pe.addText(std::string(longText, 'd'));
         std::vector<PeBuilder::Import> ordinals;
         for (std::uint16_t i = 1; i <= copies; ++i) {
             ordinals.push_back({"", i, true});
         }
         const std::uint32_t table = pe.addLookupTable(ordinals);
         pe.addDescriptors(std::vector<PeBuilder::Descriptor>(copies, {table, name, table}));
         return pe.build();
     },
     copies* copies, 2, quotedStart('d') + " #2"},
    // Shortened before a whole UTF-8 sequence, not inside one.
    {"DllNameOfTwoByteCharacters", "--imports",
     [] {
         PeBuilder pe(true);
         pe.addImports({{"x" + repeated("\xc3\xa9", longText / 2), {{"", 1, true}, {"", 2, true}}}});
         return pe.build();
     },
     2, 2, "\"x" + repeated("\xc3\xa9", 15) + "\"... #2"},
    {"FunctionNameOfManyDescriptors", "--imports",
     [] {
         PeBuilder pe(true);
         const std::uint32_t table = pe.addLookupTable({{std::string(longText, 'i'), 0, false}});
         std::vector<PeBuilder::Descriptor> descriptors;
         for (std::size_t i = 0; i < copies; ++i) {
             descriptors.push_back({table, pe.addText("d" + std::to_string(i) + ".dll"), table});
         }
         pe.addDescriptors(descriptors);
         return pe.build();
     },
     copies, 3, "\"d2.dll\" " + quotedStart('i')},
    {"ForwarderUnderManyNames", "--exports",
     [] {
         PeBuilder pe(true);
         std::vector<std::pair<std::string, std::uint16_t>> names;
         for (std::size_t i = 0; i < copies; ++i) {
             names.emplace_back("n" + std::to_string(i + 10), 0);
         }
         pe.addExports(1, {{0, std::string(longText, 'f')}}, names);
         return pe.build();
     },
     copies, 2, "1 \"n11\" -> " + quotedStart('f')},
    {"NameOfManyFunctions", "--exports",
     [] {
         PeBuilder pe(true);
         std::vector<std::pair<std::string, std::uint16_t>> names{{std::string(longText, 'n'), 0}};
         for (std::uint16_t i = 1; i < copies; ++i) {
             names.emplace_back("", i);
         }
         pe.addExports(1, std::vector<PeBuilder::Function>(copies, {0x100000, ""}), names);
         std::vector<std::uint8_t> file = pe.build();
         pe.shareExportEntries(file, 32, copies);
         return file;
     },
     copies, 2, "2 " + quotedStart('n') + " 0x100000"},
};

class RepeatedText : public ::testing::TestWithParam<RepeatCase> {};

// The long text comes whole once; every other line is short, so the listing cannot multiply it.
TEST_P(RepeatedText, IsPrintedWholeOnceAndShortenedAfter) {
    const RepeatCase& c = GetParam();
    TempDir dir;
    const Listing listing = runProbe(c.option, writeImage(dir, c.file()));
    ASSERT_EQ(listing.status, 0) << (listing.lines.empty() ? "" : listing.lines[0].substr(0, 200));
    ASSERT_EQ(listing.lines.size(), c.lines);
    EXPECT_LE(listing.bytes, longText + 100 * c.lines);
    EXPECT_GT(listing.lines[0].size(), longText);
    ASSERT_GT(listing.lines.size(), c.lineNumber - 1);
    EXPECT_EQ(listing.lines[c.lineNumber - 1], c.line);
}

INSTANTIATE_TEST_SUITE_P(Rows, RepeatedText, ::testing::ValuesIn(repeatCases),
                         [](const auto& row) { return std::string(row.param.name); });

// A name of ordinary length keeps today's line, however often it repeats.
TEST(RepeatedText, OfOrdinaryLengthStaysWholeOnEveryLine) {
    const std::string dll(256, 'o');
    PeBuilder pe(true);
    pe.addImports({{dll, {{"first", 0, false}, {"", 7, true}}}, {dll, {{"third", 0, false}}}});
    TempDir dir;
    const Listing listing = runProbe("--imports", writeImage(dir, pe.build()));
    ASSERT_EQ(listing.status, 0);
    const std::vector<std::string> expected{'"' + dll + "\" \"first\"", '"' + dll + "\" #7",
                                            '"' + dll + "\" \"third\""};
    EXPECT_EQ(listing.lines, expected);
}

struct OwnTableCase {
    const char* name;
    const char* option;
    // The data directory of the other listing's table, which the sample has pointing outside the file.
    unsigned broken;
    std::string line;
};

void PrintTo(const OwnTableCase& c, std::ostream* out) { *out << c.name; }

const OwnTableCase ownTableCases[] = {
    {"ExportsBesideABrokenImportTable", "--exports", 1, "1 \"First\" 0x2010"},
    {"ImportsBesideABrokenExportTable", "--imports", 0, "\"kernel32.dll\" \"GetTickCount\""},
};

class ListingReads : public ::testing::TestWithParam<OwnTableCase> {};

TEST_P(ListingReads, OnlyItsOwnTable) {
    const OwnTableCase& c = GetParam();
    PeBuilder pe(true);
    pe.addExports(1, {{0x2010, ""}}, {{"First", 0}});
    pe.addImports({{"kernel32.dll", {{"GetTickCount", 0, false}}}});
    std::vector<std::uint8_t> file = pe.build();
    const std::uint32_t outside = 0x7ffffff0;
    std::memcpy(&file[pe.directoryOffset(c.broken)], &outside, 4);
    TempDir dir;
    const Listing listing = runProbe(c.option, writeImage(dir, file));
    EXPECT_EQ(listing.status, 0);
    EXPECT_EQ(listing.lines, std::vector<std::string>{c.line});
}

INSTANTIATE_TEST_SUITE_P(Rows, ListingReads, ::testing::ValuesIn(ownTableCases),
                         [](const auto& row) { return std::string(row.param.name); });

} // namespace
} // namespace storage::sharedlib::testkit
