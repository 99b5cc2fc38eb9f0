// Each chain loaded by the system's own loader (Wine's here) beside its diagnosis: the diagnosis
// says "nothing found" exactly where the load succeeds, and names a cause wherever it fails, even
// where the loader's own code says less (126 for a dependency that is there but 32-bit).

#include "DiagnosisCases.h"

#include "../support/Platform.h"

#include <storage/sharedlib/LoadEach.h>
#include <storage/sharedlib/Loaders.h>
#include <storage/sharedlib/SharedLibrary.h>

#include <gtest/gtest.h>

#include <iostream>

namespace storage::sharedlib::testkit {
namespace {

struct LoadOutcome {
    bool loaded = false;
    int code = 0;
    ErrorCode error;
};

LoadOutcome load(const std::filesystem::path& file, LoadSearch search) {
    ErrorCode error;
    SharedLibrary library = SharedLibrary::load(
        pathOf(file), error, search == LoadSearch::restricted ? restrictedSearchLoader() : defaultLoader());
    LoadOutcome outcome{!error, error.value(), error};
    if (!error) {
        library.close();
    }
    return outcome;
}

class DiagnosisBesideTheLoader : public ::testing::TestWithParam<DiagnosisCase> {};

TEST_P(DiagnosisBesideTheLoader, FindsNothingExactlyWhereTheLoadSucceeds) {
    const DiagnosisCase& c = GetParam();
    const std::string notHere = whyNotHere(c);
    if (!notHere.empty()) {
        GTEST_SKIP() << notHere;
    }
    const CurrentFolder current(c.currentFolder);
    const LoadDiagnosis diagnosis = diagnoseLoad(pathOf(chainFile(c.file)), c.search);
    const LoadOutcome outcome = load(chainFile(c.file), c.search);
    std::cout << c.name << ": loader "
              << (outcome.loaded ? std::string("loaded it") : "failed with " + std::to_string(outcome.code))
              << "; diagnosis: " << diagnosis.text() << '\n';
    EXPECT_EQ(outcome.loaded, diagnosis.kind == Kind::nothingFound) << diagnosis.text();
    EXPECT_EQ(diagnosis.kind, c.kind) << diagnosis.text();
}

INSTANTIATE_TEST_SUITE_P(Chains, DiagnosisBesideTheLoader, ::testing::ValuesIn(diagnosisCases()),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(DiagnosisBesideTheLoader, ADependencyAlreadyLoadedResolvesWhereverItCameFrom) {
    const auto importer = chainFile("loaded/usespre.dll");
    ASSERT_EQ(diagnoseLoad(pathOf(importer), LoadSearch::restricted).kind, Kind::dependencyMissing);
    EXPECT_FALSE(load(importer, LoadSearch::restricted).loaded);

    SharedLibrary pre = SharedLibrary::load(pathOf(chainFile("loaded/elsewhere/pre.dll")));
    const LoadDiagnosis diagnosis = diagnoseLoad(pathOf(importer), LoadSearch::restricted);
    EXPECT_EQ(diagnosis.kind, Kind::nothingFound) << diagnosis.text();
    ASSERT_EQ(diagnosis.tree.size(), 2u);
    EXPECT_EQ(diagnosis.tree[1].found, DependencyNode::Found::loaded);
    const LoadOutcome outcome = load(importer, LoadSearch::restricted);
    std::cout << "AlreadyLoaded: loader "
              << (outcome.loaded ? std::string("loaded it") : "failed with " + std::to_string(outcome.code))
              << "; diagnosis: " << diagnosis.text() << '\n';
    EXPECT_TRUE(outcome.loaded);
}

TEST(DiagnosisBesideTheLoader, AnApiSetNoSchemaHasIsMissing) {
    const auto file = chainFile("apiset/apiunknown.dll");
    const LoadDiagnosis diagnosis = diagnoseLoad(pathOf(file), LoadSearch::restricted);
    const LoadOutcome outcome = load(file, LoadSearch::restricted);
    std::cout << "UnknownApiSet: loader "
              << (outcome.loaded ? std::string("loaded it") : "failed with " + std::to_string(outcome.code))
              << "; diagnosis: " << diagnosis.text() << '\n';
    EXPECT_FALSE(outcome.loaded);
    EXPECT_EQ(diagnosis.kind, Kind::dependencyMissing) << diagnosis.text();
}

// lazy.dll is not there, yet the load succeeds: the system loads it at the first call of delayed_f.
TEST(DiagnosisBesideTheLoader, ADelayLoadedDllMissingStandsInNoLoadsWay) {
    if (!KX_DIAGNOSE_DELAY) {
        GTEST_SKIP() << "no delay-load fixture: the build found no Python 3";
    }
    const auto file = chainFile("delay/delayed.dll");
    const LoadDiagnosis diagnosis = diagnoseLoad(pathOf(file), LoadSearch::restricted);
    const LoadOutcome outcome = load(file, LoadSearch::restricted);
    std::cout << "DelayLoadedMissing: loader "
              << (outcome.loaded ? std::string("loaded it") : "failed with " + std::to_string(outcome.code))
              << "; diagnosis: " << diagnosis.text() << '\n';
    EXPECT_TRUE(outcome.loaded);
    EXPECT_EQ(diagnosis.kind, Kind::nothingFound) << diagnosis.text();
}

// What the diagnosis says the other rules would do with a copy found elsewhere is what the other
// loader does: the restricted loader takes mid.dll from beside root.dll, the plain one pre.dll from
// the current folder, the planted copy the restricted loader rightly does not load.
TEST(DiagnosisBesideTheLoader, TheOtherRulesTakeTheCopyFoundElsewhere) {
    const auto root = chainFile("complete/root.dll");
    const LoadDiagnosis plain = diagnoseLoad(pathOf(root), LoadSearch::plain);
    const LoadOutcome plainLoad = load(root, LoadSearch::plain);
    const LoadOutcome restrictedLoad = load(root, LoadSearch::restricted);
    std::cout << "FoundBesideTheLibrary: the plain loader "
              << (plainLoad.loaded ? std::string("loaded it") : "failed with " + std::to_string(plainLoad.code))
              << ", the restricted one " << (restrictedLoad.loaded ? "loaded it" : "failed")
              << "; diagnosis: " << plain.text() << '\n';
    EXPECT_FALSE(plainLoad.loaded);
    ASSERT_EQ(plain.foundElsewhere.size(), 1U) << plain.text();
    EXPECT_TRUE(plain.foundElsewhere[0].restrictedRulesFindIt);
    EXPECT_TRUE(restrictedLoad.loaded);

    const CurrentFolder current("loaded/elsewhere");
    const auto importer = chainFile("loaded/usespre.dll");
    const LoadDiagnosis restricted = diagnoseLoad(pathOf(importer), LoadSearch::restricted);
    const LoadOutcome restrictedOutcome = load(importer, LoadSearch::restricted);
    const LoadOutcome plainOutcome = load(importer, LoadSearch::plain);
    std::cout << "PlantedInTheCurrentFolder: the restricted loader "
              << (restrictedOutcome.loaded ? std::string("loaded it")
                                           : "failed with " + std::to_string(restrictedOutcome.code))
              << ", the plain one " << (plainOutcome.loaded ? "loaded it" : "failed")
              << "; diagnosis: " << restricted.text() << '\n';
    EXPECT_FALSE(restrictedOutcome.loaded);
    ASSERT_EQ(restricted.foundElsewhere.size(), 1U) << restricted.text();
    EXPECT_TRUE(restricted.foundElsewhere[0].planted);
    EXPECT_TRUE(restricted.foundElsewhere[0].plainRulesFindIt);
    EXPECT_TRUE(plainOutcome.loaded);
}

class TreeBesideTheLoader : public ::testing::TestWithParam<TreeCase> {};

// The loader's code for each tree is the one the table holds, and the why line for it names first
// the fault that caused it.
TEST_P(TreeBesideTheLoader, FailsWithTheCodeTheWhyLineExplains) {
    const TreeCase& c = GetParam();
    if (c.needsPe32 && !KX_DIAGNOSE_PE32) {
        GTEST_SKIP() << "no i686 MinGW compiler at configure time: install g++-mingw-w64-i686-posix";
    }
    const auto file = chainFile(c.file);
    const LoadDiagnosis diagnosis = diagnoseLoad(pathOf(file), LoadSearch::restricted);
    const LoadOutcome outcome = load(file, LoadSearch::restricted);
    const std::string why = diagnosis.text(outcome.error);
    std::cout << c.name << ": loader "
              << (outcome.loaded ? std::string("loaded it") : "failed with " + outcome.error.toString())
              << "; why: " << why << '\n';
    EXPECT_EQ(outcome.code, c.wineCode);
    EXPECT_EQ(why.rfind(c.why, 0), 0u) << why;
}

INSTANTIATE_TEST_SUITE_P(Trees, TreeBesideTheLoader, ::testing::ValuesIn(treeCases()),
                         [](const auto& row) { return std::string(row.param.name); });

// Each DLL loaded in turn names the one whose DllMain refuses, and leaves none loaded.
TEST(LoadEachInTurn, NamesTheDependencyWhoseDllMainFails) {
    const LoadDiagnosis diagnosis = diagnoseLoad(pathOf(chainFile("initfail/inituser.dll")), LoadSearch::restricted);
    ASSERT_EQ(diagnosis.kind, Kind::nothingFound) << diagnosis.text();
    const LoadEachResult result = loadEach(diagnosis, LoadSearch::restricted);
    std::cout << "DependencyWhoseDllMainFails: load-each: " << result.text(diagnosis) << '\n';
    EXPECT_TRUE(result.failed);
    EXPECT_EQ(result.failedName, "initdep.dll");
    EXPECT_EQ(result.failure.value(), 1114);
    EXPECT_EQ(result.tried.size(), 1u);
    EXPECT_FALSE(isMapped(chainFile("initfail/initdep.dll")));
}

TEST(LoadEachInTurn, LoadsEveryDllOfAWholeTreeAndUnloadsThemAgain) {
    const LoadDiagnosis diagnosis = diagnoseLoad(pathOf(chainFile("tree/whole/app.dll")), LoadSearch::restricted);
    ASSERT_EQ(diagnosis.kind, Kind::nothingFound) << diagnosis.text();
    const LoadEachResult result = loadEach(diagnosis, LoadSearch::restricted);
    EXPECT_FALSE(result.failed) << result.text(diagnosis);
    // The tree's own 26: the system's were loaded before it, and ran theirs then.
    ASSERT_EQ(result.tried.size(), 26u) << result.text(diagnosis);
    EXPECT_EQ(diagnosis.tree[result.tried.front()].name, "base.dll");
    EXPECT_EQ(result.tried.back(), 0u);
    EXPECT_FALSE(isMapped(chainFile("tree/whole/app.dll")));
    EXPECT_FALSE(isMapped(chainFile("tree/whole/base.dll")));
}

class WinesOwnInitialisation : public ::testing::TestWithParam<const char*> {};

// Wine's DLLs whose DllMain refuses where their Unix library or device is absent: every import is
// there, the why line says what 1114 means, and loading each in turn names the DLL itself.
TEST_P(WinesOwnInitialisation, FailsAndLoadingEachInTurnNamesIt) {
    if (!underWine()) {
        GTEST_SKIP() << "Wine's own DLLs";
    }
    const std::filesystem::path file = systemFolder() / GetParam();
    const LoadOutcome outcome = load(file, LoadSearch::plain);
    if (outcome.loaded) {
        GTEST_SKIP() << GetParam() << " initialises here";
    }
    const LoadDiagnosis diagnosis = diagnoseLoad(pathOf(file), LoadSearch::plain);
    const std::string why = diagnosis.text(outcome.error);
    const LoadEachResult result = loadEach(diagnosis, LoadSearch::plain);
    std::cout << GetParam() << ": loader failed with " << outcome.error.toString() << "; why: " << why
              << "; load-each: " << result.text(diagnosis) << '\n';
    EXPECT_EQ(outcome.code, 1114);
    EXPECT_EQ(why.rfind("1114, an initialisation routine failed: a DllMain returned FALSE; these run theirs", 0), 0u)
        << why;
    EXPECT_TRUE(result.failed);
    EXPECT_EQ(result.failedName, GetParam());
    EXPECT_EQ(result.failure.value(), 1114);
}

INSTANTIATE_TEST_SUITE_P(Wine, WinesOwnInitialisation, ::testing::Values("ctapi32.dll", "wintab32.dll"),
                         [](const auto& row) { return std::filesystem::path(row.param).stem().string(); });

// Reading the tree maps nothing: a later load runs the library's initialiser as usual.
TEST(DiagnosisBesideTheLoader, LeavesNothingMapped) {
    const auto file = chainFile("complete/root.dll");
    (void)diagnoseLoad(pathOf(file), LoadSearch::restricted);
    EXPECT_FALSE(isMapped(file));
    EXPECT_FALSE(isMapped(chainFile("complete/leaf.dll")));
}

} // namespace
} // namespace storage::sharedlib::testkit
