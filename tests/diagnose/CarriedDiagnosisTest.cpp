// A failed throwing load through diagnosingLoader() over the MinGW-built chains: the exception carries
// the diagnosis for the code the system gave, under Wine as the loader met each fault, and over the
// stand-in, which maps no PE file and gives 193 for each, with the same fault named first.

#include "DiagnosisCases.h"

#include <storage/sharedlib/Loaders.h>
#include <storage/sharedlib/SharedLibrary.h>
#include <storage/sharedlib/SharedLibraryException.h>

#include "../support/ThrownLoad.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace storage::sharedlib::testkit {
namespace {

struct CarriedCase {
    const char* name;
    const char* file;
    Kind kind;
    bool needsPe32 = false;
};

void PrintTo(const CarriedCase& c, std::ostream* out) { *out << c.name; }

class CarriedDiagnosis : public ::testing::TestWithParam<CarriedCase> {};

TEST_P(CarriedDiagnosis, TheExceptionCarriesTheFaultBehindTheCodeBesideTheSystemsMessage) {
    const CarriedCase& c = GetParam();
    if (c.needsPe32 && !KX_DIAGNOSE_PE32) {
        GTEST_SKIP() << "no i686 MinGW compiler at configure time: install g++-mingw-w64-i686-posix";
    }
    const Path path = pathOf(chainFile(c.file));
    ErrorCode recorded;
    SharedLibrary::load(path, recorded, restrictedSearchLoader());
    ASSERT_TRUE(recorded);
    const ThrownLoad thrown = throwingLoad(path, diagnosingLoader(restrictedSearchLoader()));
    EXPECT_EQ(thrown.error.toString(), recorded.toString()) << "the system's code and message, byte for byte";
    const std::optional<LoadFailureDiagnosis>& carried = thrown.diagnosis;
    ASSERT_TRUE(carried);
    EXPECT_EQ(carried->text, diagnoseLoad(path, LoadSearch::restricted).text(recorded));
    EXPECT_EQ(carried->kind, c.kind) << carried->text;
    EXPECT_EQ(carried->faultCount, 1U) << carried->text;
#if defined(_WIN32)
    EXPECT_TRUE(carried->explainsCode) << recorded.toString() << "; " << carried->text;
#else
    EXPECT_EQ(recorded.value(), 193) << recorded.toString();
    EXPECT_EQ(carried->explainsCode, c.kind == Kind::wrongMachine) << carried->text;
#endif
}

INSTANTIATE_TEST_SUITE_P(
    Chains, CarriedDiagnosis,
    ::testing::Values(CarriedCase{"MissingDependency", "leafmissing/root.dll", Kind::dependencyMissing},
                      CarriedCase{"LackingFunction", "lacking/lackname.dll", Kind::functionMissing},
                      CarriedCase{"WrongMachine", "machine/uses32.dll", Kind::wrongMachine, true}),
    [](const auto& row) { return std::string(row.param.name); });

struct RulesCase {
    const char* name;
    std::shared_ptr<DynamicLoader> (*make)();
    // The rules the diagnosis follows (the flags', where there are any), and the DLL they find missing.
    LoadSearch search;
    std::optional<SearchFlags> flags;
    const char* missing;
};

void PrintTo(const RulesCase& c, std::ostream* out) { *out << c.name; }

class CarriedDiagnosisRules : public ::testing::TestWithParam<RulesCase> {};

// mid.dll is beside root.dll, which the plain rules and System32 alone do not search: they find
// mid.dll missing, the restricted rules and the library's own folder leaf.dll.
TEST_P(CarriedDiagnosisRules, FollowTheRulesTheWrappedLoaderSearchesBy) {
    const RulesCase& c = GetParam();
    const Path path = pathOf(chainFile("leafmissing/root.dll"));
    ErrorCode bare;
    SharedLibrary::load(path, bare, c.make());
    ASSERT_TRUE(bare);
    const ThrownLoad thrown = throwingLoad(path, diagnosingLoader(c.make()));
    EXPECT_EQ(thrown.error.toString(), bare.toString()) << "the system's code and message, byte for byte";
    ASSERT_TRUE(thrown.diagnosis);
    DiagnoseOptions rules;
    rules.search = c.search;
    rules.searchFlags = c.flags;
    const LoadDiagnosis expected = diagnoseLoad(path, rules);
    EXPECT_EQ(thrown.diagnosis->text, expected.text(thrown.error));
    EXPECT_EQ(expected.chain.back(), c.missing) << expected.text();
    EXPECT_EQ(thrown.diagnosis->faultCount, expected.faults.size());
}

INSTANTIATE_TEST_SUITE_P(
    Loaders, CarriedDiagnosisRules,
    ::testing::Values(
        RulesCase{"Plain", &defaultLoader, LoadSearch::plain, std::nullopt, "mid.dll"},
        RulesCase{"GlobalVisibility", &globalVisibilityLoader, LoadSearch::plain, std::nullopt, "mid.dll"},
        RulesCase{"Restricted", &restrictedSearchLoader, LoadSearch::restricted, std::nullopt, "leaf.dll"},
        RulesCase{"SignedOnly", [] { return signedOnlyLoader(); }, LoadSearch::restricted, std::nullopt, "leaf.dll"},
        RulesCase{"WrappedTwice", [] { return diagnosingLoader(restrictedSearchLoader()); }, LoadSearch::restricted,
                  std::nullopt, "leaf.dll"},
        RulesCase{"System32Flags", [] { return searchFlagsLoader(SearchFlags::system32); }, LoadSearch::plain,
                  SearchFlags::system32, "mid.dll"},
        RulesCase{"LibraryFolderFlags",
                  [] { return searchFlagsLoader(SearchFlags::dllLoadDir | SearchFlags::system32); }, LoadSearch::plain,
                  SearchFlags::dllLoadDir | SearchFlags::system32, "leaf.dll"}),
    [](const ::testing::TestParamInfo<RulesCase>& p) { return std::string(p.param.name); });

} // namespace
} // namespace storage::sharedlib::testkit
