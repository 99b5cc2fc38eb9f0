#include <storage/sharedlib/Location.h>
#include <storage/sharedlib/SharedLibrary.h>
#include <storage/sharedlib/SharedLibraryException.h>

#include "../support/Fixtures.h"
#include "../support/LoaderTexts.h"
#include "../support/Platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>

namespace storage::sharedlib {
namespace {

using testkit::cLibraryAddress;
using testkit::cLibraryFileName;
using testkit::invalidHandle;
using testkit::moduleNotFound;
using testkit::onWindows;
using testkit::pathOf;
using testkit::pluginFixture;
using testkit::TempDir;

std::filesystem::path fileOf(const Path& path) { return std::filesystem::u8path(path.utf8()); }

// Windows compares file names without case, and Wine reports system DLLs in lower case.
std::string folded(std::string text) {
    if (onWindows) {
        std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    }
    return text;
}

int inTheProgram() { return 7; }

// An address, and where its module's file must be.
struct Located {
    const char* name;
    std::function<const void*()> address;
    std::function<void(const std::filesystem::path&)> check;
};

const Located located[] = {
    {"CLibrary", [] { return cLibraryAddress(); },
     [](const std::filesystem::path& file) {
         EXPECT_EQ(folded(file.filename().u8string()), folded(cLibraryFileName()));
     }},
    {"Program", [] { return reinterpret_cast<const void*>(&inTheProgram); },
     [](const std::filesystem::path& file) { EXPECT_EQ(folded(file.stem().u8string()), "loader_test"); }},
};

void PrintTo(const Located& row, std::ostream* out) { *out << row.name; }

class LocationOfAModule : public ::testing::TestWithParam<Located> {};

TEST_P(LocationOfAModule, IsTheFullPathOfItsFileInBothForms) {
    const Located& row = GetParam();
    const void* address = row.address();
    ASSERT_NE(address, nullptr);
    ErrorCode error;
    const std::filesystem::path file = fileOf(locationOf(address, error));
    ASSERT_FALSE(error) << error.toString();
    EXPECT_TRUE(file.is_absolute()) << file;
    EXPECT_TRUE(std::filesystem::exists(file)) << file;
    row.check(file);
    EXPECT_EQ(fileOf(locationOf(address)), file);
}

INSTANTIATE_TEST_SUITE_P(Modules, LocationOfAModule, ::testing::ValuesIn(located),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(LocationOf, ASymbolOfALoadedLibraryIsInTheFileThatWasLoaded) {
    TempDir dir;
    const auto file = dir.copy(pluginFixture(), "libplugin-location.so");
    const SharedLibrary library = SharedLibrary::load(pathOf(file));
    for (const char* name : {"fixture_add", "fixture_greeting", "fixture_counter"}) {
        ErrorCode error;
        const Path location = locationOf(library.findSymbol(name), error);
        ASSERT_FALSE(error) << error.toString();
        EXPECT_TRUE(std::filesystem::equivalent(fileOf(location), file)) << location.utf8();
    }
    const Symbol<int(int, int)> add = library.importSymbol<int(int, int)>("fixture_add");
    EXPECT_TRUE(std::filesystem::equivalent(fileOf(locationOf(add.get())), file));
    EXPECT_TRUE(std::filesystem::equivalent(fileOf(library.location()), file));
}

TEST(LocationOf, AnAddressInNoModuleFailsWithTheSystemsCodeInBothForms) {
    int onTheStack = 0;
    for (const void* address : {static_cast<const void*>(&onTheStack), static_cast<const void*>(nullptr)}) {
        ErrorCode error;
        EXPECT_TRUE(locationOf(address, error).text().empty());
        EXPECT_EQ(error.value(), moduleNotFound);
        try {
            locationOf(address);
            ADD_FAILURE() << "no exception for " << address;
        } catch (const SharedLibraryException& e) {
            EXPECT_EQ(e.getErrorCode().value(), moduleNotFound);
        }
    }
}

TEST(LibraryLocation, ABareNameGivesTheFileTheSystemFound) {
    const std::string name = onWindows ? "kernel32.dll" : "libm.so.6";
    const SharedLibrary library = SharedLibrary::load(Path::fromUtf8(name));
    ErrorCode error;
    const std::filesystem::path file = fileOf(library.location(error));
    ASSERT_FALSE(error) << error.toString();
    EXPECT_TRUE(file.is_absolute()) << file;
    EXPECT_EQ(folded(file.filename().u8string()), name);
    EXPECT_TRUE(std::filesystem::exists(file)) << file;
}

// The system's own spelling of a file: no long-form prefix, its separators, case folded on Windows.
std::string spelling(const std::filesystem::path& file) {
    std::string text = file.u8string();
    if (text.rfind(R"(\\?\)", 0) == 0) {
        text.erase(0, 4);
    }
    if (onWindows) {
        std::replace(text.begin(), text.end(), '/', '\\');
    }
    return folded(text);
}

// Folders that take the name past Windows' classic 260 characters, or out of ASCII.
class FolderName : public ::testing::TestWithParam<std::string> {};

TEST_P(FolderName, ComesBackWholeFromBothQuestions) {
    TempDir dir;
    dir.makeFolders(GetParam());
    const auto file = dir.copy(pluginFixture(), GetParam() + "/libplugin-where.so");
    const SharedLibrary library = SharedLibrary::load(pathOf(file));
    ErrorCode error;
    const Path location = library.location(error);
    ASSERT_FALSE(error) << error.toString();
    EXPECT_EQ(spelling(fileOf(location)), spelling(file));
    EXPECT_EQ(spelling(fileOf(locationOf(library.findSymbol("fixture_add")))), spelling(file));
}

INSTANTIATE_TEST_SUITE_P(
    Folders, FolderName,
    ::testing::Values(std::string(100, 'a') + "/" + std::string(100, 'b') + "/" + std::string(100, 'c'),
                      "Bibliothèk-€-😀"),
    [](const auto& row) { return row.index == 0 ? std::string("Long") : std::string("NonAscii"); });

TEST(LibraryLocation, AnEmptyObjectOrAFailedLoadHasNoneInBothForms) {
    ErrorCode loadError;
    const SharedLibrary failed = SharedLibrary::load(Path::fromUtf8("/nonexistent/libnope.so"), loadError);
    ASSERT_TRUE(loadError);
    const SharedLibrary empty;
    for (const SharedLibrary* library : {&failed, &empty}) {
        ErrorCode error;
        EXPECT_TRUE(library->location(error).text().empty());
        EXPECT_EQ(error.value(), invalidHandle);
        EXPECT_THROW(library->location(), SharedLibraryException);
    }
}

} // namespace
} // namespace storage::sharedlib
