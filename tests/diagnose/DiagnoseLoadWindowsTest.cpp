// Each chain loaded by the system's own loader (Wine's here) beside its diagnosis: the diagnosis
// says "nothing found" exactly where the load succeeds, and names a cause wherever it fails, even
// where the loader's own code says less (126 for a dependency that is there but 32-bit).

#include "DiagnosisCases.h"

#include <storage/sharedlib/Loaders.h>
#include <storage/sharedlib/SharedLibrary.h>

#include <gtest/gtest.h>

#include <iostream>

namespace storage::sharedlib::testkit {
namespace {

struct LoadOutcome {
    bool loaded = false;
    int code = 0;
};

LoadOutcome load(const std::filesystem::path& file, LoadSearch search) {
    ErrorCode error;
    SharedLibrary library = SharedLibrary::load(
        pathOf(file), error, search == LoadSearch::restricted ? restrictedSearchLoader() : defaultLoader());
    LoadOutcome outcome{!error, error.value()};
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

// Reading the tree maps nothing: a later load runs the library's initialiser as usual.
TEST(DiagnosisBesideTheLoader, LeavesNothingMapped) {
    const auto file = chainFile("complete/root.dll");
    (void)diagnoseLoad(pathOf(file), LoadSearch::restricted);
    EXPECT_FALSE(isMapped(file));
    EXPECT_FALSE(isMapped(chainFile("complete/leaf.dll")));
}

} // namespace
} // namespace storage::sharedlib::testkit
