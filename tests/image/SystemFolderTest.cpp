// Which Windows system folder a tree is checked against (the caller's, this system's own, Wine's PE
// folder found off Windows, or none), and diagnoseLoad against one: a folder named is searched as
// System32 and its DLLs checked, this system's loaded modules left out; without one, off Windows,
// the system's own DLLs are not blamed.

#include "WalkSupport.h"

#include "../support/Platform.h"

#include "image/SystemFolder.h"

#include <storage/sharedlib/SharedLibraryException.h>

#include <gtest/gtest.h>

#include <cstdlib>

namespace storage::sharedlib::testkit {
namespace {

using From = LoadDiagnosis::SystemFolderFrom;

struct ChoiceCase {
    const char* name;
    bool named;
    bool ownIsWindows;
    // Candidates for Wine's folder: none, one without kernel32.dll, or one with it.
    int wineCandidate;
    bool findWine;
    From from;
};

void PrintTo(const ChoiceCase& c, std::ostream* out) { *out << c.name; }

class SystemFolderChoice : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(SystemFolderChoice, TakesTheCallersThenTheSystemsOwnThenWines) {
    const ChoiceCase& c = GetParam();
    TempDir dir;
    for (const char* folder : {"named", "own", "wine-empty", "wine"}) {
        std::filesystem::create_directories(dir.path() / folder);
    }
    writeDll(dir.path() / "wine" / "kernel32.dll", {"Sleep"});
    if (c.ownIsWindows) {
        writeDll(dir.path() / "own" / "KERNEL32.DLL", {"Sleep"});
    }
    std::vector<std::filesystem::path> candidates = {dir.path() / "absent"};
    if (c.wineCandidate > 0) {
        candidates.push_back(dir.path() / "wine-empty");
    }
    if (c.wineCandidate > 1) {
        candidates.push_back(dir.path() / "wine");
    }
    const image::SystemFolderChoice choice = image::chooseSystemFolder(
        c.named ? dir.path() / "named" : std::filesystem::path(), dir.path() / "own", c.findWine, candidates);
    EXPECT_EQ(choice.from, c.from);
    const std::filesystem::path expected = c.from == From::caller   ? dir.path() / "named"
                                           : c.from == From::system ? dir.path() / "own"
                                           : c.from == From::wine   ? dir.path() / "wine"
                                                                    : std::filesystem::path();
    EXPECT_EQ(choice.folder, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Choices, SystemFolderChoice,
    ::testing::Values(ChoiceCase{"NamedWinsOverAll", true, true, 2, true, From::caller},
                      ChoiceCase{"OwnWhenItIsAWindowsOne", false, true, 2, true, From::system},
                      ChoiceCase{"WinesWhereTheOwnIsNoWindowsOne", false, false, 2, true, From::wine},
                      ChoiceCase{"AWineFolderWithoutKernel32IsPassedOver", false, false, 1, true, From::none},
                      ChoiceCase{"NoneWithoutWine", false, false, 0, true, From::none},
                      ChoiceCase{"NoneWhenWineIsNotToBeLookedFor", false, false, 2, false, From::none}),
    [](const auto& row) { return std::string(row.param.name); });

class AgainstASystemFolder : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* folder : {"app", "system32"}) {
            std::filesystem::create_directories(dir.path() / folder);
        }
        writeDll(dir.path() / "app" / "plugin.dll", {},
                 {{"KERNEL32.dll", {{"Sleep", 0, false}, {"KxAbsent", 0, false}}}, {"libdep.dll", {{"F", 0, false}}}});
        writeDll(dir.path() / "app" / "libdep.dll", {"F"});
        writeDll(dir.path() / "system32" / "kernel32.dll", {"Sleep"});
    }

    LoadDiagnosis diagnose(const std::filesystem::path& systemFolder, bool findWine = true) const {
        DiagnoseOptions options;
        options.search = LoadSearch::restricted;
        options.systemFolder = pathOf(systemFolder);
        options.findWine = findWine;
        return diagnoseLoad(pathOf(dir.path() / "app" / "plugin.dll"), options);
    }

    TempDir dir;
};

// The folder named stands for System32, whatever this system has loaded: its kernel32.dll is read
// and its exports checked.
TEST_F(AgainstASystemFolder, ChecksTheSystemDllsOfTheFolderNamed) {
    const LoadDiagnosis diagnosis = diagnose(dir.path() / "system32");
    EXPECT_EQ(diagnosis.systemFolderFrom, From::caller);
    EXPECT_EQ(diagnosis.systemFolder, (dir.path() / "system32").u8string());
    ASSERT_EQ(diagnosis.faults.size(), 1u) << diagnosis.text();
    EXPECT_EQ(diagnosis.kind, Kind::functionMissing);
    EXPECT_EQ(diagnosis.function, "KxAbsent");
    EXPECT_EQ(diagnosis.file, (dir.path() / "system32" / "kernel32.dll").u8string());
}

TEST_F(AgainstASystemFolder, FailsWhereTheFolderNamedIsNoFolder) {
    ErrorCode error;
    DiagnoseOptions options;
    options.systemFolder = pathOf(dir.path() / "absent");
    (void)diagnoseLoad(pathOf(dir.path() / "app" / "plugin.dll"), options, error);
    EXPECT_EQ(error.value(), 3) << error.toString();
    EXPECT_THROW((void)diagnoseLoad(pathOf(dir.path() / "app" / "plugin.dll"), options), SharedLibraryException);
    options.systemFolder = pathOf(dir.path() / "app" / "libdep.dll");
    (void)diagnoseLoad(pathOf(dir.path() / "app" / "plugin.dll"), options, error);
    EXPECT_EQ(error.value(), 267) << error.toString();
}

// Off Windows, with no folder named, Wine's PE folder stands in where Wine is installed.
TEST_F(AgainstASystemFolder, FindsWinesFolderOffWindows) {
    if (onWindows) {
        GTEST_SKIP() << "the system's own System32";
    }
    std::filesystem::path wine;
    for (const std::filesystem::path& folder : image::wineFolders()) {
        if (wine.empty() && image::isWindowsSystemFolder(folder)) {
            wine = folder;
        }
    }
    if (wine.empty()) {
        GTEST_SKIP() << "no Wine installed (scripts/windows/setup-toolchain installs it)";
    }
    const LoadDiagnosis diagnosis = diagnose({});
    EXPECT_EQ(diagnosis.systemFolderFrom, From::wine);
    EXPECT_EQ(diagnosis.systemFolder, wine.u8string());
    ASSERT_GE(diagnosis.tree.size(), 2u);
    EXPECT_EQ(diagnosis.tree[1].file, (wine / "kernel32.dll").u8string()) << diagnosis.text();
    EXPECT_EQ(diagnosis.function, "KxAbsent") << diagnosis.text();
}

// Off Windows, with no system folder at all, kernel32.dll is not blamed; the text says it was not
// checked and why.
TEST_F(AgainstASystemFolder, DoesNotBlameTheSystemsOwnDllsWithoutOne) {
    if (onWindows) {
        GTEST_SKIP() << "the system's own System32";
    }
    const LoadDiagnosis diagnosis = diagnose({}, false);
    EXPECT_EQ(diagnosis.systemFolderFrom, From::none);
    EXPECT_EQ(diagnosis.kind, Kind::nothingFound) << diagnosis.text();
    ASSERT_GE(diagnosis.tree.size(), 2u);
    EXPECT_EQ(diagnosis.tree[1].found, DependencyNode::Found::notChecked);
    EXPECT_NE(diagnosis.text().find(kernel32NotChecked), std::string::npos) << diagnosis.text();
}

// A PATH in this system's form (':' off Windows) gives each of its folders to the Windows rules.
TEST_F(AgainstASystemFolder, SearchesEachFolderOfPathAsThisSystemWritesIt) {
    if (onWindows) {
        GTEST_SKIP() << "the system's own PATH";
    }
    std::filesystem::create_directories(dir.path() / "onpath");
    std::filesystem::rename(dir.path() / "app" / "libdep.dll", dir.path() / "onpath" / "libdep.dll");
    const char* saved = std::getenv("PATH");
    const std::string savedPath = saved != nullptr ? saved : "";
#if !defined(_WIN32)
    ::setenv("PATH", ("/kx-nowhere:" + (dir.path() / "onpath").u8string()).c_str(), 1);
#endif
    DiagnoseOptions options;
    options.systemFolder = pathOf(dir.path() / "system32");
    const LoadDiagnosis diagnosis = diagnoseLoad(pathOf(dir.path() / "app" / "plugin.dll"), options);
#if !defined(_WIN32)
    ::setenv("PATH", savedPath.c_str(), 1);
#endif
    ASSERT_EQ(diagnosis.tree.size(), 3u) << diagnosis.text();
    EXPECT_EQ(diagnosis.tree[2].file, (dir.path() / "onpath" / "libdep.dll").u8string()) << diagnosis.text();
}

} // namespace
} // namespace storage::sharedlib::testkit
