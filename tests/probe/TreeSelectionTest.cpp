// What --deps shows of a tree: each DLL's own DLLs under its first meeting, the DLLs this process has
// loaded left out with what they import unless asked for, and for --missing and --who the chains to
// what was asked, later meetings of a DLL on such a chain included; and module names compared as the
// system compares them.

#include "TreeSelection.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

namespace sl = storage::sharedlib;
using Found = sl::DependencyNode::Found;
using probe::noNode;
using probe::TreeFilter;

// One node: its depth, name and how it was found; a file named after the name unless missing.
struct Node {
    unsigned depth;
    const char* name;
    Found found = Found::file;
    bool repeated = false;
};

sl::LoadDiagnosis treeOf(const std::vector<Node>& nodes, const std::vector<std::size_t>& faultNodes = {}) {
    sl::LoadDiagnosis diagnosis;
    for (const Node& node : nodes) {
        sl::DependencyNode entry;
        entry.depth = node.depth;
        entry.name = node.name;
        entry.found = node.found;
        entry.repeated = node.repeated;
        if (node.found == Found::file || node.found == Found::loaded) {
            entry.file = std::string("/dlls/") + node.name;
        }
        diagnosis.tree.push_back(entry);
    }
    for (const std::size_t node : faultNodes) {
        sl::LoadDiagnosis::Fault fault;
        fault.kind = sl::LoadDiagnosis::Kind::dependencyMissing;
        fault.node = node;
        diagnosis.faults.push_back(fault);
    }
    return diagnosis;
}

std::vector<bool> shownBy(const sl::LoadDiagnosis& diagnosis, const TreeFilter& filter) {
    return probe::selectTree(diagnosis, filter).shown;
}

TreeFilter only(TreeFilter::Chains chains, const char* name = "") {
    TreeFilter filter;
    filter.chains = chains;
    filter.name = name;
    return filter;
}

// app -> a -> c -> k (loaded) -> n (loaded); app -> b -> c again.
const std::vector<Node> sharedLeaf = {
    {0, "app.dll"},
    {1, "a.dll"},
    {2, "c.dll"},
    {3, "k.dll", Found::loaded},
    {4, "n.dll", Found::loaded},
    {1, "b.dll"},
    {2, "c.dll", Found::file, true},
};

TEST(TreeSelection, EachNodeKnowsItsImporterAndALaterMeetingItsFirst) {
    const probe::TreeSelection selection = probe::selectTree(treeOf(sharedLeaf), TreeFilter());
    EXPECT_EQ(selection.parent, (std::vector<std::size_t>{noNode, 0, 1, 2, 3, 0, 5}));
    EXPECT_EQ(selection.firstMet, (std::vector<std::size_t>{noNode, noNode, noNode, noNode, noNode, noNode, 2}));
}

TEST(TreeSelection, DllsAlreadyLoadedAreLeftOutWithWhatTheyImportUnlessAskedFor) {
    const probe::TreeSelection selection = probe::selectTree(treeOf(sharedLeaf), TreeFilter());
    EXPECT_EQ(selection.shown, (std::vector<bool>{true, true, true, false, false, true, true}));
    EXPECT_EQ(selection.alreadyLoaded, (std::vector<bool>{false, false, false, true, true, false, false}));
    EXPECT_EQ(selection.leftOut, 2U);
    TreeFilter all;
    all.alreadyLoadedToo = true;
    const probe::TreeSelection everything = probe::selectTree(treeOf(sharedLeaf), all);
    EXPECT_EQ(everything.shown, std::vector<bool>(sharedLeaf.size(), true));
    EXPECT_EQ(everything.leftOut, 0U);
}

TEST(TreeSelection, ALaterMeetingOfALoadedDllIsLoadedToo) {
    // app -> k (loaded) -> x, found as a file; app -> x again: the system has x loaded with k.
    const sl::LoadDiagnosis diagnosis =
        treeOf({{0, "app.dll"}, {1, "k.dll", Found::loaded}, {2, "x.dll"}, {1, "x.dll", Found::file, true}});
    EXPECT_EQ(shownBy(diagnosis, TreeFilter()), (std::vector<bool>{true, false, false, false}));
}

TEST(TreeSelection, AChainToAFaultIsShownThroughLoadedDlls) {
    const sl::LoadDiagnosis diagnosis = treeOf(
        {{0, "app.dll"}, {1, "k.dll", Found::loaded}, {2, "gone.dll", Found::missing}, {2, "n.dll", Found::loaded}},
        {2});
    EXPECT_EQ(shownBy(diagnosis, TreeFilter()), (std::vector<bool>{true, true, true, false}));
}

TEST(TreeSelection, MissingShowsTheChainsToEachFaultAndTheLaterMeetingsOnThem) {
    // app -> a -> c -> gone (missing); app -> b -> c again; app -> d.
    const sl::LoadDiagnosis diagnosis = treeOf({{0, "app.dll"},
                                                {1, "a.dll"},
                                                {2, "c.dll"},
                                                {3, "gone.dll", Found::missing},
                                                {1, "b.dll"},
                                                {2, "c.dll", Found::file, true},
                                                {1, "d.dll"}},
                                               {3});
    EXPECT_EQ(shownBy(diagnosis, only(TreeFilter::Chains::toFaults)),
              (std::vector<bool>{true, true, true, true, true, true, false}));
}

TEST(TreeSelection, AFaultOfOneImporterDoesNotMarkTheDllsOtherMeetings) {
    // a lacks what app takes from it (the fault is that meeting's); b takes a too, and lacks nothing.
    const sl::LoadDiagnosis diagnosis =
        treeOf({{0, "app.dll"}, {1, "a.dll"}, {1, "b.dll"}, {2, "a.dll", Found::file, true}}, {1});
    EXPECT_EQ(shownBy(diagnosis, only(TreeFilter::Chains::toFaults)), (std::vector<bool>{true, true, false, false}));
}

TEST(TreeSelection, AFaultBelowACycleEnds) {
    // app -> a -> app again (a cycle), a -> gone.
    const sl::LoadDiagnosis diagnosis =
        treeOf({{0, "app.dll"}, {1, "a.dll"}, {2, "app.dll", Found::file, true}, {2, "gone.dll", Found::missing}}, {3});
    EXPECT_EQ(shownBy(diagnosis, only(TreeFilter::Chains::toFaults)), (std::vector<bool>{true, true, true, true}));
}

TEST(TreeSelection, WhoNamesEveryMeetingOfTheNameWhateverItsCase) {
    const sl::LoadDiagnosis diagnosis = treeOf({{0, "app.dll"},
                                                {1, "a.dll"},
                                                {2, "BASE.dll"},
                                                {1, "b.dll"},
                                                {2, "base.dll", Found::file, true},
                                                {1, "c.dll"}});
    const probe::TreeSelection selection = probe::selectTree(diagnosis, only(TreeFilter::Chains::toName, "Base"));
    EXPECT_EQ(selection.named, (std::vector<std::size_t>{2, 4}));
    EXPECT_EQ(selection.shown, (std::vector<bool>{true, true, true, true, true, false}));
    EXPECT_TRUE(probe::selectTree(diagnosis, only(TreeFilter::Chains::toName, "nope")).named.empty());
    // The library given is imported by no DLL.
    EXPECT_TRUE(probe::selectTree(diagnosis, only(TreeFilter::Chains::toName, "app.dll")).named.empty());
}

struct NameCase {
    const char* label;
    const char* imported;
    const char* asked;
    bool same;
};

void PrintTo(const NameCase& name, std::ostream* out) { *out << name.label; }

class ModuleNames : public testing::TestWithParam<NameCase> {};

TEST_P(ModuleNames, ComparedAsTheSystemComparesThem) {
    EXPECT_EQ(probe::namesModule(GetParam().imported, GetParam().asked), GetParam().same);
}

const NameCase nameCases[] = {
    {"AsciiCase", "KERNEL32.dll", "kernel32.DLL", true},
    {"DllAssumedWithoutADot", "KERNEL32.dll", "kernel32", true},
    {"OtherExtensionKept", "x.drv", "x", false},
    {"LastPartOnly", "sub\\X.dll", "x.dll", true},
    {"SlashToo", "sub/x.dll", "X.DLL", true},
    {"TrailingDotsAndBlanks", "x.dll. .", "x.dll", true},
    {"Latin1", "\xc3\x84rger.dll", "\xc3\xa4RGER.dll", true},
    {"YWithDiaeresis", "\xc3\xbf.dll", "\xc5\xb8.dll", true},
    {"LatinExtendedA",
     "\xc5\x81\xc3\xb3"
     "d\xc5\xba.dll",
     "\xc5\x82\xc3\x93"
     "D\xc5\xb9.dll",
     true},
    {"Greek", "\xce\xb1\xce\xb2.dll", "\xce\x91\xce\x92.dll", true},
    {"Cyrillic", "\xd0\xb4\xd1\x91.dll", "\xd0\x94\xd0\x81.dll", true},
    {"NoFoldingToTwoLetters",
     "stra\xc3\x9f"
     "e.dll",
     "STRASSE.dll", false},
    {"OtherLetters", "a.dll", "b.dll", false},
    {"BytesNotUtf8KeptApart", "a\xff.dll", "a\xfe.dll", false},
    {"ByteNotUtf8IsNoLetter", "a\xc3.dll", "a\xe3.dll", false},
};

INSTANTIATE_TEST_SUITE_P(Names, ModuleNames, testing::ValuesIn(nameCases),
                         [](const testing::TestParamInfo<NameCase>& p) { return std::string(p.param.label); });

} // namespace
