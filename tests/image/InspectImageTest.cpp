// inspectImage over files on disk, in both error forms.

#include "../support/Fixtures.h"
#include "PeBuilder.h"

#include <storage/sharedlib/Inspect.h>
#include <storage/sharedlib/SharedLibraryException.h>

#include <boost/exception/get_error_info.hpp>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>

namespace storage::sharedlib::testkit {
namespace {

std::string contents(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct FileCase {
    const char* name;
    // The file's name in the test's folder and what it holds; an empty name gives the folder itself.
    const char* file;
    std::string content;
    int value;
    const char* says;
};

void PrintTo(const FileCase& c, std::ostream* out) { *out << c.name; }

class InspectImageFails : public ::testing::TestWithParam<FileCase> {};

TEST_P(InspectImageFails, WithTheValueAndTextOfTheCause) {
    const FileCase& c = GetParam();
    TempDir dir;
    std::filesystem::path file = dir.path() / "absent.dll";
    if (std::string(c.file) == ".") {
        file = dir.path();
    } else if (!c.content.empty()) {
        file = dir.write(c.file, c.content);
    }
    ErrorCode error;
    const ImageInfo info = inspectImage(pathOf(file), error);
    EXPECT_EQ(error.value(), c.value) << error.toString();
    EXPECT_NE(error.message().find(c.says), std::string::npos) << error.toString();
    EXPECT_TRUE(info.exports.empty() && info.dependencies.empty());

    try {
        (void)inspectImage(pathOf(file));
        ADD_FAILURE() << "no exception";
    } catch (const SharedLibraryException& e) {
        EXPECT_EQ(e.getErrorCode().value(), c.value);
        EXPECT_EQ(e.getErrorCode().message(), error.message());
        const auto* thrown = dynamic_cast<const boost::exception*>(&e);
        ASSERT_NE(thrown, nullptr);
        const auto* path = boost::get_error_info<errinfo::LibraryPath>(*thrown);
        ASSERT_NE(path, nullptr);
        EXPECT_EQ(*path, pathOf(file).u16string());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, InspectImageFails,
    ::testing::Values(FileCase{"Missing", "absent.dll", "", 2, "no such file"},
                      FileCase{"Folder", ".", "", 30, "not a regular file"},
                      FileCase{"Text", "notes.dll", "not a library\n", 193, "not a PE image (no MZ header"},
                      FileCase{"Truncated", "cut.dll", contents(KX_TINY_DLL).substr(0, 3100), 193,
                               "the export directory runs past the end of the file (offset 0xc00)"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(InspectImage, ReadsAPeFileWithoutLoadingIt) {
    TempDir dir;
    const auto file = dir.write("tiny64.dll", contents(KX_TINY_DLL));
    const ImageInfo info = inspectImage(pathOf(file));
    EXPECT_EQ(machineName(info.machine), "x86-64");
    EXPECT_TRUE(info.is64Bit);
    EXPECT_TRUE(info.isDll);
    ASSERT_EQ(info.exports.size(), 1u);
    EXPECT_EQ(info.exports[0].name, "tiny_named");
    EXPECT_EQ(info.exports[0].rva, 0x1000u);
    ASSERT_EQ(info.dependencies.size(), 1u);
    EXPECT_EQ(info.dependencies[0].dllName, "KERNEL32.dll");
    ASSERT_EQ(info.dependencies[0].functions.size(), 1u);
    EXPECT_EQ(info.dependencies[0].functions[0].name, "GetTickCount");
    EXPECT_FALSE(isMapped(file));
}

// A file whose export table is whole and whose import directory lies outside every section.
std::string exportsBesideBrokenImports() {
    PeBuilder pe(true);
    pe.addExports(1, {{0x2010, ""}}, {{"First", 0}});
    std::vector<std::uint8_t> bytes = pe.build();
    const std::uint32_t outside = 0x7ffffff0;
    std::memcpy(&bytes[pe.directoryOffset(1)], &outside, 4);
    return std::string(bytes.begin(), bytes.end());
}

TEST(InspectImage, ReadsOnlyTheTablesAskedInBothForms) {
    TempDir dir;
    const auto file = dir.write("half.dll", exportsBesideBrokenImports());
    ErrorCode error;
    const ImageInfo exports = inspectImage(pathOf(file), ImageTables::exports, error);
    EXPECT_FALSE(error) << error.toString();
    ASSERT_EQ(exports.exports.size(), 1u);
    EXPECT_EQ(exports.exports[0].name, "First");
    EXPECT_TRUE(exports.dependencies.empty());
    EXPECT_EQ(inspectImage(pathOf(file), ImageTables::exports).exports.size(), 1u);

    ErrorCode whole;
    (void)inspectImage(pathOf(file), ImageTables::all, whole);
    EXPECT_EQ(whole.value(), 193);
    EXPECT_NE(whole.message().find("import descriptor 0 at RVA 0x7ffffff0 lies in no section"), std::string::npos)
        << whole.toString();
    try {
        (void)inspectImage(pathOf(file), ImageTables::imports);
        ADD_FAILURE() << "no exception";
    } catch (const SharedLibraryException& e) {
        EXPECT_EQ(e.getErrorCode().value(), 193);
        EXPECT_EQ(e.getErrorCode().message(), whole.message());
    }
}

TEST(MachineName, NamesKnownMachinesAndShowsOthersInHex) {
    EXPECT_EQ(machineName(0xaa64), "ARM64");
    EXPECT_EQ(machineName(0x01c0), "ARM");
    EXPECT_EQ(machineName(0x1234), "unknown machine 0x1234");
}

} // namespace
} // namespace storage::sharedlib::testkit
