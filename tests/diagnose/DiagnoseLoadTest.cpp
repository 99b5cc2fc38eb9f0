// diagnoseLoad over the MinGW-built chains, read from their files on every system.

#include "DiagnosisCases.h"

#include <storage/sharedlib/SharedLibraryException.h>

#include <gtest/gtest.h>

namespace storage::sharedlib::testkit {

// Gives the reason a case cannot run here, or an empty string when it can. The first unmet need
// wins: a case that lacks both the i686 compiler and Python 3 reports only the compiler.
std::string whyNotHere(const DiagnosisCase& c) {
    // The KX_ macros are read in ordinary code, so the build must define each one, as 0 where its
    // fixture is absent; unlike in #if, an undefined name would not compile.
    if (c.needsPe32 && !KX_DIAGNOSE_PE32) {
        return "no i686 MinGW compiler at configure time: install g++-mingw-w64-i686-posix";
    }
    if (c.needsPatch && !KX_DIAGNOSE_PATCHED) {
        return "no Python 3 at configure time to patch the fixture";
    }
    if (c.needsManifest && !KX_DIAGNOSE_MANIFEST) {
        return "no x86-64 MinGW windres at configure time to build the manifest";
    }
#if !defined(_WIN32)
    if (c.windowsOnly) {
        return "a drive path names nothing off Windows";
    }
#endif
    return {};
}

namespace {

class Diagnosis : public ::testing::TestWithParam<DiagnosisCase> {};

TEST_P(Diagnosis, NamesWhatStandsInTheWay) {
    const DiagnosisCase& c = GetParam();
    const std::string notHere = whyNotHere(c);
    if (!notHere.empty()) {
        GTEST_SKIP() << notHere;
    }
    // A named object, so that it lasts through the diagnosis, whose search can depend on the
    // current folder.
    const CurrentFolder current(c.currentFolder);
    ErrorCode error;
    const LoadDiagnosis diagnosis = diagnoseLoad(pathOf(chainFile(c.file)), c.search, error);
    // The record tells only whether the diagnosis could be made. A fault found in the DLL is a
    // result and leaves it empty.
    ASSERT_FALSE(error) << error.toString();
    EXPECT_EQ(diagnosis.kind, c.kind) << diagnosis.text();
    // The chain is compared only where a fault is expected; function and fileMachine are checked
    // in either case.
    if (c.kind != Kind::nothingFound) {
        EXPECT_EQ(diagnosis.chain, c.chain) << diagnosis.text();
    }
    EXPECT_EQ(diagnosis.function, c.function) << diagnosis.text();
    EXPECT_EQ(diagnosis.fileMachine, c.fileMachine) << diagnosis.text();
    EXPECT_FALSE(diagnosis.text().empty());
    EXPECT_FALSE(diagnosis.tree.empty());
}

// The row's name becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Chains, Diagnosis, ::testing::ValuesIn(diagnosisCases()),
                         [](const auto& row) { return std::string(row.param.name); });

class TreeDiagnosis : public ::testing::TestWithParam<TreeCase> {};

// Every fault of the tree, and the why line for the code Wine's loader gave naming first the one
// that caused it (DiagnoseLoadWindowsTest.cpp loads each tree beside its diagnosis).
TEST_P(TreeDiagnosis, ListsEveryFaultAndNamesTheOneBehindWinesCodeFirst) {
    const TreeCase& c = GetParam();
    if (c.needsPe32 && !KX_DIAGNOSE_PE32) {
        GTEST_SKIP() << "no i686 MinGW compiler at configure time: install g++-mingw-w64-i686-posix";
    }
    const LoadDiagnosis diagnosis = diagnoseLoad(pathOf(chainFile(c.file)), LoadSearch::restricted);
    // Kinds and DLL names are compared as whole lists, so a fault too many, one too few or a
    // changed order fails the test.
    EXPECT_EQ(faultKinds(diagnosis), c.kinds) << diagnosis.text();
    EXPECT_EQ(faultDlls(diagnosis), c.at) << diagnosis.text();
    // The code comes from the table and not from a load, so the choice of the fault named first
    // can be checked on every system.
    const std::string why = diagnosis.text(ErrorCode(c.wineCode, "the system's message"));
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(why.rfind(c.why, 0), 0u) << why;
    if (c.kinds.size() > 1) {
        // The first fault is named and the rest are counted: three faults must give "; and 2 more:
        // ".
        EXPECT_NE(why.find("; and " + std::to_string(c.kinds.size() - 1) + " more: "), std::string::npos) << why;
    }
}

INSTANTIATE_TEST_SUITE_P(Trees, TreeDiagnosis, ::testing::ValuesIn(treeCases()),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(DiagnosisText, SaysWhatIsMissingAndWhereItWasLookedFor) {
    const LoadDiagnosis diagnosis = diagnoseLoad(pathOf(chainFile("leafmissing/root.dll")), LoadSearch::restricted);
    const std::string text = diagnosis.text();
    EXPECT_EQ(text.rfind("leaf.dll is missing: root.dll -> mid.dll -> leaf.dll; searched: ", 0), 0u) << text;
    EXPECT_NE(text.find(chainFile("leafmissing").string()), std::string::npos) << text;
    // AddDllDirectory is how a Windows process adds folders of its own to the search; the text has
    // to mention it besides the folders it lists.
    EXPECT_NE(text.find("AddDllDirectory"), std::string::npos) << text;
}

TEST(DiagnosisText, NamesTheLackingFunctionAndTheDependencysFile) {
    const LoadDiagnosis diagnosis = diagnoseLoad(pathOf(chainFile("lacking/lackname.dll")), LoadSearch::restricted);
    // Here dep.dll is found but lacks the function, so the text gives the file that was read, the
    // function, its importer and the chain.
    EXPECT_EQ(diagnosis.text(), "dep.dll (" + chainFile("lacking/dep.dll").string() +
                                    ") lacks absent, which lackname.dll imports: lackname.dll -> dep.dll");
}

TEST(DiagnosisTree, ListsEveryDllWithWhereItResolves) {
    const LoadDiagnosis diagnosis = diagnoseLoad(pathOf(chainFile("complete/root.dll")), LoadSearch::restricted);
    // A DLL follows the one that imports it, and depth counts the steps from the root: 1 for
    // mid.dll, 2 for leaf.dll.
    ASSERT_EQ(diagnosis.tree.size(), 3u);
    EXPECT_EQ(diagnosis.tree[1].name, "mid.dll");
    EXPECT_EQ(diagnosis.tree[1].depth, 1u);
    EXPECT_EQ(diagnosis.tree[2].name, "leaf.dll");
    EXPECT_EQ(diagnosis.tree[2].depth, 2u);
    EXPECT_EQ(diagnosis.tree[2].file, chainFile("complete/leaf.dll").string());
    EXPECT_EQ(diagnosis.filesRead, 3u);
}

// The verdict is Wine's, which loads the DLL without the assembly; what Windows would make of it
// depends on an activation context the diagnosis does not model, and the text says so.
TEST(DiagnosisText, NamesTheAssemblyAManifestAsksForAndLeavesItToTheSystem) {
    if (!KX_DIAGNOSE_MANIFEST) {
        GTEST_SKIP() << "no x86-64 MinGW windres at configure time to build the manifest";
    }
    const LoadDiagnosis diagnosis = diagnoseLoad(pathOf(chainFile("sxs/absent.dll")), LoadSearch::restricted);
    // An assembly the manifest asks for is no fault. The verdict stays nothingFound, and the open
    // question goes into notFollowed instead.
    EXPECT_EQ(diagnosis.kind, Kind::nothingFound) << diagnosis.text();
    ASSERT_FALSE(diagnosis.tree.empty());
    EXPECT_EQ(diagnosis.tree[0].assemblies, std::vector<std::string>{"Kx.Absent.Assembly 1.0.0.0 amd64"});
    ASSERT_EQ(diagnosis.notFollowed.size(), 1U);
    // Joining these strings relies on u8string() returning std::string, as it does in C++17; from
    // C++20 on it returns std::u8string.
    EXPECT_EQ(diagnosis.notFollowed[0], "absent.dll (" + chainFile("sxs/absent.dll").u8string() +
                                            ") has a manifest that asks for the side-by-side assembly "
                                            "Kx.Absent.Assembly 1.0.0.0 amd64: whether the system supplies it depends "
                                            "on an activation context, which the diagnosis does not model (Windows "
                                            "fails the load with 14001 when it cannot; Wine loads the DLL all the "
                                            "same)");
}

// A DLL missing under one loader's rules and there for the other's: beside the library, which the
// plain rules do not search; in the current folder, which the restricted rules rightly leave out.
TEST(DiagnosisFoundElsewhere, NamesTheCopyTheOtherRulesWouldTake) {
    const LoadDiagnosis plain = diagnoseLoad(pathOf(chainFile("complete/root.dll")), LoadSearch::plain);
    EXPECT_EQ(plain.kind, Kind::dependencyMissing) << plain.text();
    ASSERT_EQ(plain.foundElsewhere.size(), 1U) << plain.text();
    EXPECT_EQ(plain.foundElsewhere[0].file, chainFile("complete/mid.dll").u8string());
    EXPECT_TRUE(plain.foundElsewhere[0].restrictedRulesFindIt);
    EXPECT_FALSE(plain.foundElsewhere[0].planted);
    EXPECT_NE(plain.text().find("mid.dll is beside root.dll, which the plain rules do not search; the restricted "
                                "loader would find it"),
              std::string::npos)
        << plain.text();

    // Made only now, so the plain diagnosis above ran without it. From here on the current folder
    // holds a copy of the missing DLL.
    const CurrentFolder current("loaded/elsewhere");
    const LoadDiagnosis restricted = diagnoseLoad(pathOf(chainFile("loaded/usespre.dll")), LoadSearch::restricted);
    EXPECT_EQ(restricted.kind, Kind::dependencyMissing) << restricted.text();
    ASSERT_EQ(restricted.foundElsewhere.size(), 1U) << restricted.text();
    EXPECT_TRUE(restricted.foundElsewhere[0].planted);
    EXPECT_TRUE(restricted.foundElsewhere[0].plainRulesFindIt);
    EXPECT_EQ(restricted.foundElsewhere[0].where.reason, SearchedFolder::Reason::currentFolder);
    EXPECT_NE(restricted.text().find(") is rightly not loaded: the restricted rules leave that folder out"),
              std::string::npos)
        << restricted.text();
    // A copy in the current folder counts as planted. Although the plain rules would take it, the
    // text must not point the reader to the loader that does, as it did for the copy beside
    // root.dll.
    EXPECT_EQ(restricted.text().find("would find it"), std::string::npos) << restricted.text();
}

// The backslash has to count as a separator off Windows too, since this test runs on every system.
// One form records code 161, the other throws.
TEST(DiagnoseLoad, RestrictedRulesRefuseARelativePathWithAFolderPart) {
    ErrorCode error;
    (void)diagnoseLoad(Path::fromUtf8("plugins\\x.dll"), LoadSearch::restricted, error);
    EXPECT_EQ(error.value(), 161) << error.toString();
    EXPECT_THROW((void)diagnoseLoad(Path::fromUtf8("plugins\\x.dll"), LoadSearch::restricted), SharedLibraryException);
}

} // namespace
} // namespace storage::sharedlib::testkit
