// Every fault of a tree, in the order the system meets them, and the one that explains a load's code
// named first; what a code means where no fault explains it; the order the system runs DllMain in;
// and the system's own DLLs, not blamed where no Windows system folder is known.

#include "WalkSupport.h"

#include <storage/sharedlib/ErrorCode.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

namespace storage::sharedlib::testkit {
namespace {

using Fault = LoadDiagnosis::Fault;

std::vector<Kind> kindsOf(const LoadDiagnosis& diagnosis) {
    std::vector<Kind> kinds;
    for (const Fault& fault : diagnosis.faults) {
        kinds.push_back(fault.kind);
    }
    return kinds;
}

std::vector<std::string> dllsAtFault(const LoadDiagnosis& diagnosis) {
    std::vector<std::string> names;
    for (const Fault& fault : diagnosis.faults) {
        names.push_back(fault.chain.empty() ? std::string() : fault.chain.back());
    }
    return names;
}

bool startsWith(const std::string& text, const std::string& start) { return text.rfind(start, 0) == 0; }

// A PE32 header under an x86-64 machine field: there, but no loader takes it.
void writeMixed(const std::filesystem::path& file) {
    std::vector<std::uint8_t> mixed = dllBytes({"F"}, {}, false);
    const std::uint16_t x8664 = 0x8664;
    std::memcpy(&mixed[PeBuilder::peOffset + 4], &x8664, 2);
    writeBytes(file, mixed);
}

struct FaultTree {
    const char* name;
    // Writes app/plugin.dll and what it needs into app/.
    std::function<void(const std::filesystem::path& app)> write;
    std::vector<Kind> kinds;
    std::vector<std::string> at;
    // A load's code, and how text() for it begins (MIXED standing for app/mixed.dll's path).
    std::vector<std::pair<int, std::string>> explained;
};

void PrintTo(const FaultTree& c, std::ostream* out) { *out << c.name; }

std::vector<FaultTree> faultTrees() {
    return {
        // The lacking function comes first in the walk; the missing DLL is what fails the load.
        {"LackingFunctionMetBeforeAMissingDll",
         [](const std::filesystem::path& app) {
             writeDll(app / "plugin.dll", {},
                      {{"a.dll", {{"F", 0, false}, {"G", 0, false}}}, {"b.dll", {{"F", 0, false}}}});
             writeDll(app / "a.dll", {"F"});
             writeDll(app / "b.dll", {"F"}, {{"c.dll", {{"F", 0, false}}}});
         },
         {Kind::dependencyMissing, Kind::functionMissing},
         {"c.dll", "a.dll"},
         {{126, "c.dll is missing: plugin.dll -> b.dll -> c.dll; searched: "},
          {127, "a.dll ("},
          {317, "a.dll ("},
          {0, "c.dll is missing: plugin.dll -> b.dll -> c.dll; searched: "}}},
        {"ThreeKindsAtOnce",
         [](const std::filesystem::path& app) {
             writeDll(app / "plugin.dll", {},
                      {{"a.dll", {{"G", 0, false}}}, {"x86.dll", {{"F", 0, false}}}, {"b.dll", {{"F", 0, false}}}});
             writeDll(app / "a.dll", {"F"});
             writeBytes(app / "x86.dll", dllBytes({"F"}, {}, false));
             writeDll(app / "b.dll", {"F"}, {{"c.dll", {{"F", 0, false}}}});
         },
         {Kind::wrongMachine, Kind::dependencyMissing, Kind::functionMissing},
         {"x86.dll", "c.dll", "a.dll"},
         {{126, "x86.dll ("}, {193, "x86.dll ("}, {127, "a.dll ("}, {182, "a.dll ("}}},
        {"MalformedDependencyAndAMissingOne",
         [](const std::filesystem::path& app) {
             writeDll(app / "plugin.dll", {}, {{"c.dll", {{"F", 0, false}}}, {"mixed.dll", {{"F", 0, false}}}});
             writeMixed(app / "mixed.dll");
         },
         {Kind::dependencyMissing, Kind::malformedImage},
         {"c.dll", "mixed.dll"},
         {{126, "c.dll is missing: "}, {193, "MIXED cannot be loaded: its machine is x86-64"}}},
    };
}

class FaultsOfOneTree : public Walk, public ::testing::WithParamInterface<FaultTree> {};

// Each fault is listed, those that stop the files loading before those the loader meets when it
// binds, and the one that explains a load's code comes first in the text for that code.
TEST_P(FaultsOfOneTree, AreListedAndTheOneBehindTheCodeComesFirst) {
    const FaultTree& c = GetParam();
    c.write(dir.path() / "app");
    const LoadDiagnosis diagnosis = walk(dir, "plugin.dll", system);
    EXPECT_EQ(kindsOf(diagnosis), c.kinds) << diagnosis.text();
    EXPECT_EQ(dllsAtFault(diagnosis), c.at) << diagnosis.text();
    ASSERT_FALSE(diagnosis.faults.empty());
    // The single-fault fields are the first fault's.
    EXPECT_EQ(diagnosis.kind, diagnosis.faults[0].kind);
    EXPECT_EQ(diagnosis.chain, diagnosis.faults[0].chain);
    EXPECT_EQ(diagnosis.text().rfind(diagnosis.faultText(0), 0), 0u) << diagnosis.text();
    const std::string more = "; and " + std::to_string(c.kinds.size() - 1) + " more: ";
    for (const auto& [code, start] : c.explained) {
        const std::string text = diagnosis.text(ErrorCode(code, "the system's message"));
        std::string expected = start;
        const std::size_t mixed = expected.find("MIXED");
        if (mixed != std::string::npos) {
            expected.replace(mixed, 5, (dir.path() / "app" / "mixed.dll").u8string());
        }
        EXPECT_TRUE(startsWith(text, expected)) << code << ": " << text;
        EXPECT_NE(text.find(more), std::string::npos) << code << ": " << text;
        EXPECT_EQ(text.find("the system's message"), std::string::npos) << code << ": " << text;
    }
    // A code no fault explains is said first, the faults after it.
    const std::string initFailed = diagnosis.text(ErrorCode(1114, "initialisation failed"));
    EXPECT_TRUE(startsWith(initFailed, "1114, an initialisation routine failed: a DllMain returned FALSE"))
        << initFailed;
    EXPECT_NE(initFailed.find("; the tree also has " + std::to_string(c.kinds.size()) + " more: "), std::string::npos)
        << initFailed;
}

INSTANTIATE_TEST_SUITE_P(Trees, FaultsOfOneTree, ::testing::ValuesIn(faultTrees()),
                         [](const auto& row) { return std::string(row.param.name); });

// However many faults a tree has, a line names four and counts the rest, each shortened.
TEST_F(Walk, ALineNamesAFewFaultsAndCountsTheRest) {
    Imports imports;
    for (int i = 0; i < 1000; ++i) {
        imports.push_back({"absent" + std::to_string(i) + "_" + std::string(1000, 'n') + ".dll", {{"F", 0, false}}});
    }
    writeDll(dir.path() / "app" / "plugin.dll", {}, imports);
    const LoadDiagnosis diagnosis = walk(dir, "plugin.dll", system);
    ASSERT_EQ(diagnosis.faults.size(), 1000u);
    const std::string text = diagnosis.text();
    EXPECT_NE(text.find("; and 999 more: "), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 5), ", ...") << text.substr(text.size() - 100);
    EXPECT_LE(text.size(), diagnosis.faultText(0).size() + std::size_t{3} * 260 + 64);
    for (std::size_t i = 0; i < diagnosis.faults.size(); ++i) {
        ASSERT_LE(diagnosis.faultBrief(i).size(), 259u);
    }
    EXPECT_LE(diagnosis.text(ErrorCode(1114, "x")).size(), std::size_t{4} * 260 + 512);
}

// Each DLL's entry point runs after those of the DLLs it imports, once, the library's last; a DLL
// without one runs nothing.
TEST_F(Walk, SaysTheOrderTheSystemRunsEntryPointsIn) {
    const auto app = dir.path() / "app";
    writeBytes(app / "plugin.dll",
               dllBytes({}, {{"a.dll", {{"F", 0, false}}}, {"b.dll", {{"F", 0, false}}}, {"c.dll", {{"F", 0, false}}}},
                        true, true));
    writeBytes(app / "a.dll", dllBytes({"F"}, {{"base.dll", {{"F", 0, false}}}}, true, true));
    writeBytes(app / "b.dll", dllBytes({"F"}, {{"base.dll", {{"F", 0, false}}}}, true, false));
    writeBytes(app / "c.dll",
               dllBytes({"F"}, {{"a.dll", {{"F", 0, false}}}, {"base.dll", {{"F", 0, false}}}}, true, true));
    writeBytes(app / "base.dll", dllBytes({"F"}, {}, true, true));
    const LoadDiagnosis diagnosis = walk(dir, "plugin.dll", system);
    ASSERT_EQ(diagnosis.kind, Kind::nothingFound) << diagnosis.text();
    std::vector<std::string> order;
    for (const std::size_t node : diagnosis.initialisationOrder()) {
        order.push_back(diagnosis.tree[node].name);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"base.dll", "a.dll", "c.dll", "plugin.dll"}));
    const std::string text = diagnosis.text(ErrorCode(1114, "x"));
    EXPECT_NE(text.find(": base.dll, a.dll, c.dll, plugin.dll; nothing in the tree explains it"), std::string::npos)
        << text;
}

struct CodeCase {
    const char* name;
    int code;
    // How text() for that code begins, after a tree with nothing in its way.
    std::string start;
};

void PrintTo(const CodeCase& c, std::ostream* out) { *out << c.name; }

class CodeWithNothingInTheWay : public Walk, public ::testing::WithParamInterface<CodeCase> {};

// Where every import is there, the line says what the code means instead of "nothing found".
TEST_P(CodeWithNothingInTheWay, SaysWhatTheCodeMeans) {
    const CodeCase& c = GetParam();
    writeBytes(dir.path() / "app" / "plugin.dll", dllBytes({}, {{"a.dll", {{"F", 0, false}}}}, true, true));
    writeBytes(dir.path() / "app" / "a.dll", dllBytes({"F"}, {}, true, true));
    const LoadDiagnosis diagnosis = walk(dir, "plugin.dll", system);
    ASSERT_EQ(diagnosis.kind, Kind::nothingFound) << diagnosis.text();
    const std::string text = diagnosis.text(ErrorCode(c.code, "The system's own words."));
    EXPECT_TRUE(startsWith(text, c.start)) << text;
    EXPECT_NE(text.find("; nothing in the tree explains it: 2 files read, every import found"), std::string::npos)
        << text;
    EXPECT_EQ(text.find("nothing found in the way"), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Codes, CodeWithNothingInTheWay,
    ::testing::Values(
        CodeCase{"InitialisationFailed", 1114,
                 "1114, an initialisation routine failed: a DllMain returned FALSE; these run theirs, in this order, "
                 "the system stopping at the first that fails: a.dll, plugin.dll;"},
        CodeCase{"AccessDenied", 5, "5, access denied: the system could not open or map a file of the tree"},
        CodeCase{"SideBySide", 14001, "14001, the side-by-side configuration is incorrect: a manifest"},
        CodeCase{"InvalidParameter", 87, "87, the parameter is incorrect: the system refused the load's flags"},
        CodeCase{"ModuleNotFound", 126, "126: The system's own words.;"},
        CodeCase{"AnyOther", 1359, "1359: The system's own words.;"}),
    [](const auto& row) { return std::string(row.param.name); });

// A file there that cannot be read is what 5 says, and nothing else is.
TEST_F(Walk, AFileThatCannotBeReadExplainsAccessDenied) {
    std::filesystem::create_directories(dir.path() / "app" / "folder.dll");
    const LoadDiagnosis diagnosis = walk(dir, "folder.dll", system);
    ASSERT_EQ(diagnosis.faults.size(), 1u) << diagnosis.text();
    EXPECT_TRUE(diagnosis.faults[0].unreadable);
    EXPECT_TRUE(diagnosis.faults[0].explains(5));
    EXPECT_FALSE(diagnosis.faults[0].explains(193));
    EXPECT_EQ(diagnosis.text(ErrorCode(5, "Access denied.")), diagnosis.text());
    EXPECT_TRUE(
        startsWith(diagnosis.text(ErrorCode(193, "Bad format.")), "193: Bad format.; the tree also has 1 more: "));
}

// A library that is no PE image is not walked: whatever its load gave, the line says only that.
TEST_F(Walk, ALibraryThatIsNoPeImageIsSaidSoWhateverTheCode) {
    std::ofstream(dir.path() / "app" / "libx.so", std::ios::binary) << "\x7f"
                                                                    << "ELF and more";
    const LoadDiagnosis diagnosis = walk(dir, "libx.so", system);
    ASSERT_EQ(diagnosis.kind, Kind::notPeImage) << diagnosis.text();
    EXPECT_NE(diagnosis.text().find("is not a PE image, so its dependencies are not checked here"), std::string::npos);
    EXPECT_EQ(diagnosis.text(ErrorCode(126, "The specified module could not be found.")), diagnosis.text());
}

class SystemDlls : public Walk {
protected:
    void SetUp() override {
        Walk::SetUp();
        const auto app = dir.path() / "app";
        writeDll(app / "plugin.dll", {},
                 {{"KERNEL32.dll", {{"Sleep", 0, false}}},
                  {"libdep.dll", {{"F", 0, false}}},
                  {"fwd.dll", {{"F", 0, false}}}});
        writeDll(app / "fwd.dll", {"F=NTDLL.RtlF"});
    }
};

// Where no Windows system folder is known, the DLLs every Windows has are not blamed, and the line
// says they were not checked; what a program ships itself still is.
TEST_F(SystemDlls, AreNotBlamedWhereNoSystemFolderIsKnown) {
    image::SearchRules rules;
    rules.systemFolderKnown = false;
    const LoadDiagnosis diagnosis = walk(dir, "plugin.dll", system, image::WalkLimits(), nullptr, rules);
    EXPECT_EQ(kindsOf(diagnosis), std::vector<Kind>{Kind::dependencyMissing}) << diagnosis.text();
    EXPECT_EQ(diagnosis.chain.back(), "libdep.dll");
    ASSERT_EQ(diagnosis.tree.size(), 4u);
    EXPECT_EQ(diagnosis.tree[1].found, DependencyNode::Found::notChecked);
    EXPECT_NE(diagnosis.text().find(kernel32NotChecked), std::string::npos) << diagnosis.text();
}

TEST_F(SystemDlls, AreBlamedWhereASystemFolderIsKnown) {
    const LoadDiagnosis diagnosis = walk(dir, "plugin.dll", system);
    EXPECT_EQ(dllsAtFault(diagnosis), (std::vector<std::string>{"KERNEL32.dll", "libdep.dll", "fwd.dll"}))
        << diagnosis.text();
    EXPECT_EQ(diagnosis.text().find("not checked"), std::string::npos) << diagnosis.text();
}

} // namespace
} // namespace storage::sharedlib::testkit
