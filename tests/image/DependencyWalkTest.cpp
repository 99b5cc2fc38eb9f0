// The dependency walk over PE files written for each case, with a system that answers as told:
// KnownDLLs ahead of the folders, forwarders followed and their loops cut, cycles and depth bounded,
// import names read as the loader reads them, and what a walk takes and hands out bounded by what
// it read.

#include "PeBuilder.h"
#include "WalkSupport.h"

#include "../support/Fixtures.h"
#include "../support/Platform.h"

#include "image/SearchOrder.h"

#include <storage/sharedlib/DllDirectory.h>

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/stat.h>
#include <sys/types.h>
#endif

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <system_error>
#include <thread>

namespace storage::sharedlib::testkit {
namespace {

TEST_F(Walk, AKnownDllComesFromTheSystemWhateverTheFoldersHold) {
    writeDll(dir.path() / "app" / "plugin.dll", {}, {{"known.dll", {{"Needed", 0, false}}}});
    writeDll(dir.path() / "app" / "known.dll", {"Other"});
    writeDll(dir.path() / "system" / "known.dll", {"Needed"});
    EXPECT_EQ(walk(dir, "plugin.dll", system).kind, Kind::functionMissing);
    system.known["known.dll"] = dir.path() / "system" / "known.dll";
    const LoadDiagnosis diagnosis = walk(dir, "plugin.dll", system);
    EXPECT_EQ(diagnosis.kind, Kind::nothingFound) << diagnosis.text();
    EXPECT_EQ(diagnosis.tree.at(1).file, (dir.path() / "system" / "known.dll").u8string());
}

TEST_F(Walk, FollowsForwardersToTheFunctionTheyName) {
    writeDll(dir.path() / "app" / "plugin.dll", {}, {{"front.dll", {{"Fine", 0, false}, {"Broken", 0, false}}}});
    writeDll(dir.path() / "app" / "front.dll", {"Fine=back.Real", "Broken=back.Gone"});
    writeDll(dir.path() / "app" / "back.dll", {"Real"});
    const LoadDiagnosis diagnosis = walk(dir, "plugin.dll", system);
    EXPECT_EQ(diagnosis.kind, Kind::functionMissing);
    EXPECT_EQ(diagnosis.function,
              "Broken (forwarded to back.Gone, which " + (dir.path() / "app" / "back.dll").u8string() + " lacks)");
}

TEST_F(Walk, CutsAForwarderLoop) {
    writeDll(dir.path() / "app" / "plugin.dll", {}, {{"loop.dll", {{"Ping", 0, false}}}});
    writeDll(dir.path() / "app" / "loop.dll", {"Ping=loop.Pong", "Pong=loop.Ping"});
    const LoadDiagnosis diagnosis = walk(dir, "plugin.dll", system);
    EXPECT_EQ(diagnosis.kind, Kind::functionMissing);
    EXPECT_NE(diagnosis.function.find("forwarded more than 16 times"), std::string::npos) << diagnosis.function;
}

TEST_F(Walk, ReadsEachDllOfACycleOnce) {
    writeDll(dir.path() / "app" / "a.dll", {"A"}, {{"b.dll", {{"B", 0, false}}}});
    writeDll(dir.path() / "app" / "b.dll", {"B"}, {{"a.dll", {{"A", 0, false}}}});
    const LoadDiagnosis diagnosis = walk(dir, "a.dll", system);
    EXPECT_EQ(diagnosis.kind, Kind::nothingFound) << diagnosis.text();
    EXPECT_EQ(diagnosis.filesRead, 2u);
    ASSERT_EQ(diagnosis.tree.size(), 3u);
    EXPECT_TRUE(diagnosis.tree[2].repeated);
}

TEST_F(Walk, StopsAtItsDepthLimitAndSaysSo) {
    for (int i = 0; i < 6; ++i) {
        writeDll(dir.path() / "app" / ("d" + std::to_string(i) + ".dll"), {"F"},
                 {{"d" + std::to_string(i + 1) + ".dll", {{"F", 0, false}}}});
    }
    writeDll(dir.path() / "app" / "d6.dll", {"F"});
    image::WalkLimits limits;
    limits.maxDepth = 3;
    const LoadDiagnosis diagnosis = walk(dir, "d0.dll", system, limits);
    EXPECT_EQ(diagnosis.kind, Kind::limitReached) << diagnosis.text();
    EXPECT_EQ(diagnosis.text().rfind("stopped after ", 0), 0u) << diagnosis.text();
}

TEST_F(Walk, FindsDependenciesWhateverTheCaseOfTheirNames) {
    writeDll(dir.path() / "app" / "plugin.dll", {}, {{"LIBFOO.DLL", {{"F", 0, false}}}});
    writeDll(dir.path() / "app" / "libfoo.dll", {"F"});
    EXPECT_EQ(walk(dir, "plugin.dll", system).kind, Kind::nothingFound);
}

// Every text a diagnosis holds, as a caller or the probe would print it (text() is made of them).
std::size_t outputBytes(const LoadDiagnosis& d) {
    std::size_t bytes =
        d.file.size() + d.function.size() + d.fileMachine.size() + d.processMachine.size() + d.detail.size();
    for (const std::string& part : d.chain) {
        bytes += part.size();
    }
    for (const std::string& part : d.searched) {
        bytes += part.size();
    }
    for (const DependencyNode& node : d.tree) {
        bytes += node.name.size() + node.file.size() + node.problem.size();
        for (const std::string& lack : node.lacking) {
            bytes += lack.size();
        }
    }
    return bytes;
}

std::uint64_t bytesOnDisk(const std::filesystem::path& folder) {
    std::uint64_t total = 0;
    std::error_code error;
    for (std::filesystem::recursive_directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
        if (it->is_regular_file(error)) {
            total += it->file_size(error);
        }
    }
    return total;
}

// The walk's documented bound: what it takes in and hands out grows with what it read, up to 1 MiB
// more than 16 times that.
constexpr std::uint64_t textBound(std::uint64_t read) { return (std::uint64_t{1} << 20) + 16 * read; }

// The Windows form of a path: what an import table holds.
std::string windowsForm(const std::filesystem::path& path) {
    std::string text = path.u8string();
    for (char& c : text) {
        c = c == '/' ? '\\' : c;
    }
    return text;
}

struct ForwarderCase {
    const char* name;
    // b.dll's exports; the plugin takes `imported` from it `times` times.
    std::vector<std::string> exports;
    std::string imported;
    int times;
};

void PrintTo(const ForwarderCase& c, std::ostream* out) { *out << c.name; }

constexpr std::size_t longName = 60000;

std::vector<ForwarderCase> forwarderCases() {
    const std::string loop(longName, 'L');
    std::vector<std::string> chain;
    for (char hop = 'a'; hop < 'h'; ++hop) {
        const std::string from = hop == 'a' ? std::string("f") : std::string(longName, hop);
        chain.push_back(from + "=b." + std::string(longName, static_cast<char>(hop + 1)));
    }
    return {
        {"LoopOfLongNames", {"f=b." + loop, loop + "=b." + loop}, "f", 10},
        {"LoopOfLongNamesImportedAThousandTimes", {"f=b." + loop, loop + "=b." + loop}, "f", 1000},
        {"ChainOfLongNames", chain, "f", 10},
    };
}

class ForwarderTexts : public Walk, public ::testing::WithParamInterface<ForwarderCase> {};

// Each lack names the import, the first forwarder and the last: never a copy per hop, said once
// for a function taken many times, and never more in all than the bound.
TEST_P(ForwarderTexts, GrowWithWhatWasReadNotWithTheHops) {
    const ForwarderCase& c = GetParam();
    writeDll(dir.path() / "app" / "b.dll", c.exports);
    const std::vector<PeBuilder::Import> taken(static_cast<std::size_t>(c.times), {c.imported, 0, false});
    writeDll(dir.path() / "app" / "plugin.dll", {}, {{"b.dll", taken}});
    image::WalkCounts counts;
    const LoadDiagnosis diagnosis = walk(dir, "plugin.dll", system, image::WalkLimits(), &counts);
    EXPECT_EQ(diagnosis.kind, Kind::functionMissing);
    // One function taken many times lacks once.
    ASSERT_EQ(diagnosis.tree.size(), 2u);
    EXPECT_EQ(diagnosis.tree[1].lacking.size(), 1u);
    const std::size_t each = 3 * longName + 4096 + dir.path().u8string().size();
    EXPECT_LE(diagnosis.text().size(), each);
    for (const DependencyNode& node : diagnosis.tree) {
        for (const std::string& lack : node.lacking) {
            ASSERT_LE(lack.size(), each) << lack.substr(0, 200);
        }
    }
    EXPECT_LE(outputBytes(diagnosis), textBound(bytesOnDisk(dir.path())));
    EXPECT_LE(counts.textBytes, textBound(counts.bytesRead) + std::uint64_t{64} * 1024);
}

INSTANTIATE_TEST_SUITE_P(Forwarders, ForwarderTexts, ::testing::ValuesIn(forwarderCases()),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(Walk, NamesTheFirstAndTheLastForwarderOfAChain) {
    writeDll(dir.path() / "app" / "plugin.dll", {}, {{"front.dll", {{"Fine", 0, false}}}});
    writeDll(dir.path() / "app" / "front.dll", {"Fine=mid.Middle"});
    writeDll(dir.path() / "app" / "mid.dll", {"Middle=back.Gone"});
    writeDll(dir.path() / "app" / "back.dll", {"Real"});
    const LoadDiagnosis diagnosis = walk(dir, "plugin.dll", system);
    EXPECT_EQ(diagnosis.function, "Fine (forwarded to mid.Middle, then to back.Gone, which " +
                                      (dir.path() / "app" / "back.dll").u8string() + " lacks)");
}

// The plugin's dependencies are other names of its own file: links to it and a hard link, told
// apart by the system's own file identity. Where no symbolic link can be made, hard links stand in.
TEST_F(Walk, AFileMetAgainUnderAnotherNameIsReadOnce) {
    const auto app = dir.path() / "app";
    Imports imports;
    std::vector<std::string> names;
    for (int i = 0; i < 64; ++i) {
        names.push_back("link" + std::to_string(i) + ".dll");
    }
    names.emplace_back("hard.dll");
    for (const std::string& name : names) {
        imports.push_back({name, {{"F", 0, false}}});
    }
    writeDll(app / "plugin.dll", {"F"}, imports);
    std::error_code error;
    std::filesystem::create_symlink("plugin.dll", app / names[0], error);
    const bool symbolic = !error;
    for (const std::string& name : names) {
        error.clear();
        if (symbolic && name != "hard.dll") {
            std::filesystem::create_symlink("plugin.dll", app / name, error);
        } else {
            std::filesystem::create_hard_link(app / "plugin.dll", app / name, error);
        }
        if (error && !std::filesystem::exists(app / name)) {
            GTEST_SKIP() << "cannot make links here: " << error.message();
        }
    }
    const LoadDiagnosis diagnosis = diagnoseLoad(pathOf(app / "plugin.dll"), LoadSearch::restricted);
    EXPECT_EQ(diagnosis.kind, Kind::nothingFound) << diagnosis.text();
    EXPECT_EQ(diagnosis.filesRead, 1u);
    ASSERT_EQ(diagnosis.tree.size(), names.size() + 1);
    for (std::size_t i = 1; i < diagnosis.tree.size(); ++i) {
        EXPECT_TRUE(diagnosis.tree[i].repeated) << diagnosis.tree[i].name;
    }
}

// Copies are files of their own; each imports every copy through one shared lookup table, so each
// hands out far more entries than it has bytes. The walk stops at its bound instead of keeping them.
TEST_F(Walk, CopiesSharingOneLookupTableStopAtTheTextBound) {
    constexpr int copies = 64;
    constexpr int functions = 256;
    PeBuilder pe(true);
    std::vector<PeBuilder::Import> taken;
    std::vector<std::pair<std::string, std::uint16_t>> exported;
    for (int i = 0; i < functions; ++i) {
        taken.push_back({"function_" + std::to_string(i), 0, false});
        exported.emplace_back(taken.back().name, static_cast<std::uint16_t>(i));
    }
    pe.addExports(1, std::vector<PeBuilder::Function>(functions, {0x1000, ""}), exported);
    const std::uint32_t lookup = pe.addLookupTable(taken);
    std::vector<std::uint32_t> descriptors;
    for (int i = 0; i < copies; ++i) {
        const std::uint32_t name = pe.addText("c" + std::to_string(i) + ".dll");
        descriptors.insert(descriptors.end(), {lookup, 0, 0, name, lookup});
    }
    descriptors.insert(descriptors.end(), 5, 0);
    const std::uint32_t table = pe.add(descriptors.data(), descriptors.size() * 4);
    pe.setDirectory(1, table, static_cast<std::uint32_t>(descriptors.size() * 4));
    const std::vector<std::uint8_t> bytes = pe.build();
    for (int i = 0; i < copies; ++i) {
        writeBytes(dir.path() / "app" / ("c" + std::to_string(i) + ".dll"), bytes);
    }
    image::WalkCounts counts;
    const LoadDiagnosis diagnosis = walk(dir, "c0.dll", system, image::WalkLimits(), &counts);
    EXPECT_EQ(diagnosis.kind, Kind::limitReached) << diagnosis.text().substr(0, 300);
    EXPECT_NE(diagnosis.text().find("of text"), std::string::npos) << diagnosis.text().substr(0, 300);
    EXPECT_LT(diagnosis.filesRead, static_cast<std::size_t>(copies));
    // One file's entries may pass the bound before the walk stops.
    EXPECT_LE(counts.textBytes, textBound(counts.bytesRead) + std::uint64_t{copies} * functions * 64);
    EXPECT_LE(outputBytes(diagnosis), textBound(bytesOnDisk(dir.path())));
}

// Each folder is listed once, and a name looked up once in what they hold together, however many
// names are missing and however many folders there are.
TEST_F(Walk, MissingNamesCostOneLookUpEachWhateverTheFolders) {
    constexpr int names = 2000;
    constexpr int folders = 500;
    image::SearchRules rules;
    rules.folders = {dir.path() / "app"};
    for (int i = 0; i < folders; ++i) {
        const auto folder = dir.path() / "path" / std::to_string(i);
        std::filesystem::create_directories(folder);
        writeDll(folder / ("other" + std::to_string(i) + ".dll"), {"F"});
        rules.folders.push_back(folder);
    }
    for (int i = 0; i < 100; ++i) {
        rules.folders.push_back(dir.path() / "path" / "0");
    }
    Imports imports;
    for (int i = 0; i < names; ++i) {
        imports.push_back({"absent" + std::to_string(i) + ".dll", {{"F", 0, false}}});
    }
    writeDll(dir.path() / "app" / "plugin.dll", {}, imports);
    image::WalkCounts counts;
    const LoadDiagnosis diagnosis = walk(dir, "plugin.dll", system, image::WalkLimits(), &counts, rules);
    EXPECT_EQ(diagnosis.kind, Kind::dependencyMissing);
    EXPECT_EQ(diagnosis.tree.size(), static_cast<std::size_t>(names + 1));
    EXPECT_EQ(counts.foldersListed, static_cast<std::size_t>(folders + 1));
    EXPECT_LE(counts.folderLookups, static_cast<std::size_t>(names + folders + 101));
}

// A relative name is tried under every search folder, as the loader tries it; distinct ones, each
// under a folder of its own, count against the bound, so a table of them cannot keep the walk
// trying folders without end.
TEST_F(Walk, RelativeNamesTriedUnderEveryFolderStopAtTheBound) {
    constexpr int names = 2000;
    constexpr int folders = 500;
    image::SearchRules rules;
    for (int i = 0; i < folders; ++i) {
        rules.folders.push_back(dir.path() / "path" / std::to_string(i));
    }
    Imports imports;
    for (int i = 0; i < names; ++i) {
        imports.push_back({"sub" + std::to_string(i) + "\\absent.dll", {{"F", 0, false}}});
    }
    writeDll(dir.path() / "app" / "plugin.dll", {}, imports);
    image::WalkLimits limits;
    limits.maxTextBytes = std::uint64_t{1} << 20;
    image::WalkCounts counts;
    const LoadDiagnosis diagnosis = walk(dir, "plugin.dll", system, limits, &counts, rules);
    EXPECT_EQ(diagnosis.kind, Kind::dependencyMissing);
    EXPECT_LT(diagnosis.tree.size(), static_cast<std::size_t>(names + 1));
    EXPECT_LE(counts.foldersListed, limits.maxTextBytes / 32);
}

struct BindCase {
    const char* name;
    // Files under the test's folder: "app/a.dll" is the library loaded; only "deps" is searched.
    std::vector<std::pair<std::string, std::pair<std::vector<std::string>, Imports>>> files;
    Kind kind;
    std::vector<std::string> chain;
    std::string function;
};

void PrintTo(const BindCase& c, std::ostream* out) { *out << c.name; }

std::vector<BindCase> bindCases() {
    return {
        {"ImportsItself", {{"app/a.dll", {{"A"}, {{"a.dll", {{"A", 0, false}}}}}}}, Kind::nothingFound, {}, ""},
        {"ImportsItselfInCapitals",
         {{"app/a.dll", {{"A"}, {{"A.DLL", {{"A", 0, false}}}}}}},
         Kind::nothingFound,
         {},
         ""},
        {"ImportsWhatItLacksFromItself",
         {{"app/a.dll", {{"A"}, {{"a.dll", {{"Absent", 0, false}}}}}}},
         Kind::functionMissing,
         {"a.dll", "a.dll"},
         "Absent"},
        {"CycleBackToTheLibraryLoaded",
         {{"app/a.dll", {{"A"}, {{"b.dll", {{"B", 0, false}}}}}},
          {"deps/b.dll", {{"B"}, {{"a.dll", {{"A", 0, false}}}}}}},
         Kind::nothingFound,
         {},
         ""},
        {"CycleBesideADllMissing",
         {{"app/a.dll", {{"A"}, {{"b.dll", {{"B", 0, false}}}}}},
          {"deps/b.dll", {{"B"}, {{"a.dll", {{"A", 0, false}}}, {"c.dll", {{"C", 0, false}}}}}}},
         Kind::dependencyMissing,
         {"a.dll", "b.dll", "c.dll"},
         ""},
    };
}

class ModulesOfTheSameLoad : public Walk, public ::testing::WithParamInterface<BindCase> {};

// A name the load has already mapped (by its base name, as the system binds it) is that module,
// even where no folder searched holds it.
TEST_P(ModulesOfTheSameLoad, CountAsFound) {
    const BindCase& c = GetParam();
    std::filesystem::create_directories(dir.path() / "deps");
    for (const auto& [file, contents] : c.files) {
        writeDll(dir.path() / std::filesystem::u8path(file), contents.first, contents.second);
    }
    image::SearchRules rules;
    rules.folders = {dir.path() / "deps"};
    const LoadDiagnosis diagnosis = walk(dir, "a.dll", system, image::WalkLimits(), nullptr, rules);
    EXPECT_EQ(diagnosis.kind, c.kind) << diagnosis.text();
    if (c.kind != Kind::nothingFound) {
        EXPECT_EQ(diagnosis.chain, c.chain) << diagnosis.text();
    }
    EXPECT_EQ(diagnosis.function, c.function) << diagnosis.text();
    for (const DependencyNode& node : diagnosis.tree) {
        if (node.name == "a.dll" || node.name == "A.DLL") {
            EXPECT_EQ(node.file, (dir.path() / "app" / "a.dll").u8string()) << diagnosis.text();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Binding, ModulesOfTheSameLoad, ::testing::ValuesIn(bindCases()),
                         [](const auto& row) { return std::string(row.param.name); });

// A PE32 optional header on an x86-64 machine field: the system refuses it (193 loaded directly,
// 126 one level up under Wine), for the magic must agree with the machine.
TEST_F(Walk, AMachineAndAnOptionalHeaderThatDisagreeCannotBeLoaded) {
    std::vector<std::uint8_t> mixed = dllBytes({"F"}, {}, false);
    const std::uint16_t x8664 = 0x8664;
    std::memcpy(&mixed[PeBuilder::peOffset + 4], &x8664, 2);
    writeBytes(dir.path() / "app" / "mixed.dll", mixed);
    writeDll(dir.path() / "app" / "plugin.dll", {}, {{"mixed.dll", {{"F", 0, false}}}});
    for (const char* root : {"mixed.dll", "plugin.dll"}) {
        const LoadDiagnosis diagnosis = walk(dir, root, system);
        EXPECT_EQ(diagnosis.kind, Kind::malformedImage) << diagnosis.text();
        EXPECT_EQ(diagnosis.file, (dir.path() / "app" / "mixed.dll").u8string());
        EXPECT_NE(diagnosis.text().find("PE32"), std::string::npos) << diagnosis.text();
    }
}

struct NameCase {
    const char* name;
    // The import name; "ABS" stands for the Windows form of the test's folder.
    std::string imported;
    // Where it resolves, under the test's folder; empty when missing.
    std::string file;
    bool needsDrives = false;
};

void PrintTo(const NameCase& c, std::ostream* out) { *out << c.name; }

std::vector<NameCase> nameCases() {
    return {
        {"NoExtension", "d", "app/d.dll"},
        {"TrailingDot", "d.", "app/d"},
        {"TrailingDotAfterTheExtension", "d.dll.", "app/d.dll"},
        {"TrailingDotsAndSpaces", "d.dll . .", "app/d.dll"},
        {"TrailingSpace", "d.dll ", "app/d.dll"},
        {"TrailingSpaceWithoutExtension", "d ", "app/d.dll"},
        {"LeadingSpace", " d.dll", ""},
        {"RelativeWithABackslash", "sub\\d.dll", "app/sub/d.dll"},
        {"RelativeWithASlash", "sub/d.dll", "app/sub/d.dll"},
        {"RelativeWithoutExtension", "sub\\d", "app/sub/d.dll"},
        {"RelativeToTheFolderItself", ".\\d.dll", "app/d.dll"},
        {"RelativeUpAndDown", "..\\other\\d.dll", "other/d.dll"},
        {"RelativeFoundOnlyUnderTheCurrentFolder", "cwdonly\\d.dll", ""},
        {"Absolute", "ABS\\other\\d.dll", "other/d.dll"},
        {"AbsoluteWithATrailingDot", "ABS\\other\\d.dll.", "other/d.dll"},
        {"AbsoluteWithoutExtension", "ABS\\other\\e", ""},
        {"AbsoluteLongForm", "\\\\?\\ABS\\other\\d.dll", "other/d.dll", true},
        {"Device", "\\\\.\\pipe\\d.dll", ""},
    };
}

class ImportNames : public Walk, public ::testing::WithParamInterface<NameCase> {};

// Each name as Wine's loader reads it (measured: tests/diagnose holds the same rows loaded beside
// their diagnosis): ".dll" appended, trailing dots and spaces dropped, a relative path looked for
// under each search folder, an absolute one opened as it stands.
TEST_P(ImportNames, ResolveAsTheLoaderResolvesThem) {
    const NameCase& c = GetParam();
    const std::string absolute = windowsForm(dir.path());
    if (c.needsDrives && absolute.find(':') == std::string::npos) {
        GTEST_SKIP() << "no drives on this system";
    }
    for (const char* folder : {"app/sub", "other", "cwd/cwdonly"}) {
        std::filesystem::create_directories(dir.path() / folder);
    }
    for (const char* file : {"app/d.dll", "app/d", "app/sub/d.dll", "other/d.dll", "other/e", "cwd/cwdonly/d.dll"}) {
        writeDll(dir.path() / file, {"d_f"});
    }
    std::string imported = c.imported;
    const std::size_t abs = imported.find("ABS");
    if (abs != std::string::npos) {
        imported.replace(abs, 3, absolute);
    }
    writeDll(dir.path() / "app" / "plugin.dll", {}, {{imported, {{"d_f", 0, false}}}});
    image::SearchRules rules;
    rules.folders = {dir.path() / "app"};
    rules.currentFolder = dir.path() / "cwd";
    const LoadDiagnosis diagnosis = walk(dir, "plugin.dll", system, image::WalkLimits(), nullptr, rules);
    ASSERT_EQ(diagnosis.tree.size(), 2u) << diagnosis.text();
    const DependencyNode& node = diagnosis.tree[1];
    EXPECT_EQ(node.name, imported);
    if (c.file.empty()) {
        EXPECT_EQ(diagnosis.kind, Kind::dependencyMissing) << diagnosis.text();
        EXPECT_EQ(node.found, DependencyNode::Found::missing) << node.file;
    } else {
        EXPECT_EQ(diagnosis.kind, Kind::nothingFound) << diagnosis.text();
        std::error_code error;
        EXPECT_TRUE(std::filesystem::equivalent(std::filesystem::u8path(node.file),
                                                dir.path() / std::filesystem::u8path(c.file), error))
            << node.file;
    }
}

INSTANTIATE_TEST_SUITE_P(Names, ImportNames, ::testing::ValuesIn(nameCases()),
                         [](const auto& row) { return std::string(row.param.name); });

// "d.dll.d_f" names d_f of d.dll, as Wine's loader reads it, not of d.dll.dll.
TEST_F(Walk, AForwarderWhoseModuleHasAnExtensionNamesThatFile) {
    writeDll(dir.path() / "app" / "plugin.dll", {}, {{"fwd.dll", {{"fwd_f", 0, false}}}});
    writeDll(dir.path() / "app" / "fwd.dll", {"fwd_f=d.dll.d_f"});
    writeDll(dir.path() / "app" / "d.dll.dll", {"d_f"});
    const LoadDiagnosis without = walk(dir, "plugin.dll", system);
    EXPECT_EQ(without.function, "fwd_f (forwarded to d.dll.d_f, and d.dll is missing)") << without.text();
    writeDll(dir.path() / "app" / "d.dll", {"d_f"});
    const LoadDiagnosis with = walk(dir, "plugin.dll", system);
    EXPECT_EQ(with.kind, Kind::nothingFound) << with.text();
}

struct NotAFileCase {
    const char* name;
    // What the diagnosis says the path names.
    const char* says;
};

void PrintTo(const NotAFileCase& c, std::ostream* out) { *out << c.name; }

class NotAFile : public ::testing::TestWithParam<NotAFileCase> {};

// What diagnoseLoad says of a path that names something other than a file: what it is, never that
// it does not exist.
TEST_P(NotAFile, SaysWhatThePathNames) {
    const NotAFileCase& c = GetParam();
    TempDir dir;
    std::filesystem::path target;
    const std::string kind = c.name;
    std::error_code error;
    if (kind == "Directory") {
        target = dir.path() / "folder.dll";
        std::filesystem::create_directories(target);
    } else if (kind == "DirectoryEndingInASeparator") {
        // No file name at all: the lines must still name what they speak of.
        std::filesystem::create_directories(dir.path() / "folder.dll");
        target = dir.path() / "folder.dll" / "";
    } else if (onWindows) {
        GTEST_SKIP() << "no FIFOs, devices or link loops of this kind here";
    } else if (kind == "Fifo") {
        target = dir.path() / "fifo.dll";
#if !defined(_WIN32)
        ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);
#endif
    } else if (kind == "LinkLoop") {
        target = dir.path() / "loop.dll";
        std::filesystem::create_symlink("loop.dll", target, error);
        ASSERT_FALSE(error) << error.message();
    } else {
        target = "/dev/null";
    }
    ErrorCode failure;
    const LoadDiagnosis diagnosis = diagnoseLoad(pathOf(target), LoadSearch::restricted, failure);
    ASSERT_FALSE(failure) << failure.toString();
    EXPECT_EQ(diagnosis.kind, Kind::malformedImage) << diagnosis.text();
    EXPECT_NE(diagnosis.text().find(c.says), std::string::npos) << diagnosis.text();
    EXPECT_EQ(diagnosis.text().find("does not exist"), std::string::npos) << diagnosis.text();
    ASSERT_FALSE(diagnosis.tree.empty());
    EXPECT_FALSE(diagnosis.tree.front().name.empty()) << diagnosis.text();
}

INSTANTIATE_TEST_SUITE_P(Paths, NotAFile,
                         ::testing::Values(NotAFileCase{"Directory", "a directory"},
                                           NotAFileCase{"DirectoryEndingInASeparator", "a directory"},
                                           NotAFileCase{"Fifo", "a FIFO"},
                                           NotAFileCase{"LinkLoop", "a loop of symbolic links"},
                                           NotAFileCase{"Device", "a character device"}),
                         [](const auto& row) { return std::string(row.param.name); });

// Each call walks on its own: many threads diagnosing one tree at once all get the same answer.
TEST(DiagnoseLoadFromThreads, EachCallGetsTheWholeAnswer) {
    TempDir dir;
    std::filesystem::create_directories(dir.path() / "app");
    writeDll(dir.path() / "app" / "plugin.dll", {},
             {{"mid.dll", {{"M", 0, false}}}, {"absent.dll", {{"F", 0, false}}}});
    writeDll(dir.path() / "app" / "mid.dll", {"M=leaf.L"}, {{"leaf.dll", {{"L", 0, false}}}});
    writeDll(dir.path() / "app" / "leaf.dll", {"L"});
    const Path root = pathOf(dir.path() / "app" / "plugin.dll");
    const std::string expected = diagnoseLoad(root, LoadSearch::restricted).text();
    EXPECT_EQ(expected.rfind("absent.dll is missing: plugin.dll -> absent.dll; searched: ", 0), 0u) << expected;
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20; ++i) {
                if (diagnoseLoad(root, LoadSearch::restricted).text() != expected) {
                    ++wrong;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

// The stand-in hands PATH over as Windows does, folders apart by ';': each is searched on its own.
TEST(DiagnoseLoadOnPath, SearchesEachPathFolderApart) {
    if (onWindows) {
        GTEST_SKIP() << "the system's own PATH";
    }
    TempDir dir;
    std::filesystem::create_directories(dir.path() / "app");
    std::filesystem::create_directories(dir.path() / "onpath");
    writeDll(dir.path() / "onpath" / "inpath.dll", {"F"});
    writeDll(dir.path() / "app" / "plugin.dll", {},
             {{"inpath.dll", {{"F", 0, false}}}, {"kx-absent.dll", {{"F", 0, false}}}});
    const char* saved = std::getenv("PATH");
    const std::string savedPath = saved != nullptr ? saved : "";
    const std::string folder = (dir.path() / "onpath").u8string();
#if !defined(_WIN32)
    ::setenv("PATH", ("/kx-nowhere:" + folder + ":/kx-nowhere-either").c_str(), 1);
#endif
    const LoadDiagnosis diagnosis = diagnoseLoad(pathOf(dir.path() / "app" / "plugin.dll"), LoadSearch::plain);
#if !defined(_WIN32)
    ::setenv("PATH", savedPath.c_str(), 1);
#endif
    ASSERT_EQ(diagnosis.tree.size(), 3u) << diagnosis.text();
    EXPECT_EQ(diagnosis.tree[1].file, (dir.path() / "onpath" / "inpath.dll").u8string()) << diagnosis.text();
    EXPECT_EQ(diagnosis.chain, (std::vector<std::string>{"plugin.dll", "kx-absent.dll"}));
    ASSERT_GE(diagnosis.searched.size(), 3u);
    const std::vector<std::string> last(diagnosis.searched.end() - 3, diagnosis.searched.end());
    EXPECT_EQ(last, (std::vector<std::string>{"/kx-nowhere", folder, "/kx-nowhere-either"}));
}

struct CopiesCase {
    const char* name;
    // What the first and the second folder on the search path hold under the dependency's name.
    const char* first;
    const char* second;
    Kind kind;
    // The folder the node's file is in, and the copies passed over.
    const char* taken;
    std::vector<std::string> passedOver;
};

void PrintTo(const CopiesCase& c, std::ostream* out) { *out << c.name; }

class CopiesOnTheSearchPath : public Walk, public ::testing::WithParamInterface<CopiesCase> {};

// As Wine's loader does (tests/loader/SearchOrderWindowsTest.cpp): a copy for another machine is
// passed over and the search goes on; a copy that is no image ends it.
TEST_P(CopiesOnTheSearchPath, AreTakenPassedOverOrEndTheSearchAsTheLoaderDoes) {
    const CopiesCase& c = GetParam();
    const auto write = [&](const char* folder, const char* what) {
        std::filesystem::create_directories(dir.path() / folder);
        const auto file = dir.path() / folder / "dep.dll";
        if (std::string(what) == "x86-64") {
            writeDll(file, {"F"});
        } else if (std::string(what) == "x86") {
            writeBytes(file, dllBytes({"F"}, {}, false));
        } else {
            std::ofstream(file) << "no image";
        }
    };
    write("first", c.first);
    write("second", c.second);
    writeDll(dir.path() / "app" / "plugin.dll", {}, {{"dep.dll", {{"F", 0, false}}}});
    image::SearchRules rules;
    rules.folders = {dir.path() / "first", dir.path() / "second"};
    const LoadDiagnosis diagnosis = walk(dir, "plugin.dll", system, image::WalkLimits(), nullptr, rules);
    EXPECT_EQ(diagnosis.kind, c.kind) << diagnosis.text();
    ASSERT_EQ(diagnosis.tree.size(), 2U) << diagnosis.text();
    const DependencyNode& node = diagnosis.tree[1];
    EXPECT_EQ(node.file, (dir.path() / c.taken / "dep.dll").u8string());
    std::vector<std::string> passed;
    for (const PassedOverCopy& copy : node.passedOver) {
        passed.push_back(copy.file + " " + copy.why);
        EXPECT_NE(diagnosis.text().find(copy.file + " is " + copy.why + ", passed over"), std::string::npos)
            << diagnosis.text();
    }
    std::vector<std::string> expected;
    for (const std::string& folder : c.passedOver) {
        expected.push_back((dir.path() / folder / "dep.dll").u8string() + " for x86");
    }
    EXPECT_EQ(passed, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Copies, CopiesOnTheSearchPath,
    ::testing::Values(CopiesCase{"AnotherMachinesFirst", "x86", "x86-64", Kind::nothingFound, "second", {"first"}},
                      CopiesCase{"OnlyAnotherMachines", "x86", "x86", Kind::wrongMachine, "first", {"second"}},
                      CopiesCase{"NoImageFirst", "text", "x86-64", Kind::notPeImage, "first", {}},
                      CopiesCase{"TheMachinesFirst", "x86-64", "x86", Kind::nothingFound, "first", {}}),
    [](const auto& row) { return std::string(row.param.name); });

struct ElsewhereCase {
    const char* name;
    SearchFlags flags;
    const char* rulesName;
    // Folders under the test's one holding libdep.dll: "app" (the library's), "program", "cwd", "path";
    // with ":x86", a copy for another machine.
    std::vector<std::string> holders;
    // What the text says after "searched: ...".
    std::vector<std::string> says;
    std::vector<std::string> neverSays;
};

void PrintTo(const ElsewhereCase& c, std::ostream* out) { *out << c.name; }

class FoundElsewhereTest : public Walk, public ::testing::WithParamInterface<ElsewhereCase> {};

// A DLL missing under the rules but there in a folder they leave out is named with where it is and
// which rules would find it; a copy where anyone may plant one is never suggested as the fix.
TEST_P(FoundElsewhereTest, SaysWhereTheDllIsAndWhichRulesWouldFindIt) {
    const ElsewhereCase& c = GetParam();
    for (const char* folder : {"program", "sys", "cwd", "path"}) {
        std::filesystem::create_directories(dir.path() / folder);
    }
    for (const std::string& holder : c.holders) {
        const std::size_t colon = holder.find(':');
        const auto file = dir.path() / holder.substr(0, colon) / "libdep.dll";
        if (colon == std::string::npos) {
            writeDll(file, {"F"});
        } else {
            writeBytes(file, dllBytes({"F"}, {}, false));
        }
    }
    writeDll(dir.path() / "app" / "plugin.dll", {}, {{"libdep.dll", {{"F", 0, false}}}});
    image::SearchState state;
    state.programFolder = dir.path() / "program";
    state.system32 = dir.path() / "sys";
    state.currentFolder = dir.path() / "cwd";
    state.path = {dir.path() / "path"};
    const image::SearchRules rules = image::searchRules(c.flags, dir.path() / "app", state, c.rulesName);
    const LoadDiagnosis diagnosis =
        image::walkDependencies(dir.path() / "app" / "plugin.dll", false, rules, system, 0x8664);
    const std::string text = diagnosis.text();
    EXPECT_EQ(diagnosis.kind, Kind::dependencyMissing) << text;
    for (const std::string& part : c.says) {
        EXPECT_NE(text.find(part), std::string::npos) << part << "\nin: " << text;
    }
    for (const std::string& part : c.neverSays) {
        EXPECT_EQ(text.find(part), std::string::npos) << part << "\nin: " << text;
    }
    ASSERT_EQ(diagnosis.tree.size(), 2U);
    EXPECT_EQ(diagnosis.tree[1].foundElsewhere.size(), diagnosis.foundElsewhere.size());
    std::size_t copies = 0;
    for (const std::string& holder : c.holders) {
        copies += holder.find(':') == std::string::npos ? 1U : 0U;
    }
    ASSERT_EQ(diagnosis.foundElsewhere.size(), copies) << text;
    for (const FoundElsewhere& copy : diagnosis.foundElsewhere) {
        const bool planted = copy.where.reason == SearchedFolder::Reason::currentFolder ||
                             copy.where.reason == SearchedFolder::Reason::pathEntry;
        EXPECT_EQ(copy.planted, planted) << copy.file;
        EXPECT_EQ(copy.restrictedRulesFindIt, !planted) << copy.file;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rules, FoundElsewhereTest,
    ::testing::Values(
        ElsewhereCase{"PlainRulesBesideTheLibrary",
                      SearchFlags::standard,
                      "the plain rules",
                      {"app"},
                      {"libdep.dll is beside plugin.dll, which the plain rules do not search; the restricted loader "
                       "would find it"},
                      {"rightly not loaded"}},
        ElsewhereCase{"RestrictedRulesInTheCurrentFolderAndOnPath",
                      SearchFlags::dllLoadDir | SearchFlags::defaultDirs,
                      "the restricted rules",
                      {"cwd", "path"},
                      {"the copy in the current folder (", "libdep.dll) is rightly not loaded: the restricted rules",
                       "the copy in PATH entry 1 ("},
                      {"would find it"}},
        ElsewhereCase{"System32OnlyInTheProgramsFolder",
                      SearchFlags::system32,
                      "these search flags (LOAD_LIBRARY_SEARCH_SYSTEM32)",
                      {"program"},
                      {"libdep.dll is in the program's folder (", "which these search flags "
                                                                  "(LOAD_LIBRARY_SEARCH_SYSTEM32) do not search; the "
                                                                  "plain and the restricted loaders would find it"},
                      {"rightly not loaded"}},
        ElsewhereCase{"AnotherMachinesCopyIsNoFix",
                      SearchFlags::standard,
                      "the plain rules",
                      {"app:x86"},
                      {},
                      {"would find it", "rightly"}},
        ElsewhereCase{"NowhereElse", SearchFlags::standard, "the plain rules", {}, {}, {"would find it", "rightly"}}),
    [](const auto& row) { return std::string(row.param.name); });

// The manifest a DLL carries for the loader: the assemblies it asks for are named, with what the
// diagnosis cannot tell, and the verdict is Wine's, which loads the DLL whether it finds them or not.
TEST_F(Walk, NamesTheSideBySideAssembliesAManifestAsksForWithoutGuessing) {
    PeBuilder pe(true);
    pe.addExports(1, {{0x1000, ""}}, {{"F", 0}});
    pe.addResource(24, 2,
                   "<?xml version=\"1.0\"?>\n<assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\" "
                   "manifestVersion=\"1.0\"><!-- <dependentAssembly><assemblyIdentity name=\"Commented\"/> -->"
                   "<dependency><dependentAssembly><assemblyIdentity type=\"win32\" name=\"Kx.Absent\" "
                   "version=\"1.0.0.0\" processorArchitecture='amd64' publicKeyToken=\"6595b64144ccf1df\"/>"
                   "</dependentAssembly></dependency><assemblyIdentity name=\"Itself\" version=\"2.0.0.0\"/>"
                   "</assembly>");
    writeBytes(dir.path() / "app" / "plugin.dll", pe.build());
    const LoadDiagnosis diagnosis = walk(dir, "plugin.dll", system);
    EXPECT_EQ(diagnosis.kind, Kind::nothingFound) << diagnosis.text();
    EXPECT_EQ(diagnosis.tree.at(0).assemblies, std::vector<std::string>{"Kx.Absent 1.0.0.0 amd64"});
    ASSERT_EQ(diagnosis.notFollowed.size(), 1U);
    EXPECT_NE(diagnosis.notFollowed[0].find("activation context, which the diagnosis does not model"),
              std::string::npos)
        << diagnosis.notFollowed[0];
    EXPECT_NE(diagnosis.text().find("; not followed: plugin.dll ("), std::string::npos) << diagnosis.text();
    EXPECT_NE(diagnosis.text().find("14001"), std::string::npos) << diagnosis.text();
}

TEST_F(Walk, AManifestItCannotReadIsSaidSoAndChangesNoVerdict) {
    PeBuilder text(true);
    text.addExports(1, {{0x1000, ""}}, {{"F", 0}});
    text.addResource(24, 2, std::string("\xff\xfe\x00\xd8", 4));
    writeBytes(dir.path() / "app" / "utf16.dll", text.build());
    std::vector<std::uint8_t> broken = dllBytes({"F"});
    PeBuilder layout(true);
    const std::uint32_t directory = layout.directoryOffset(2);
    const std::uint32_t farAway = 0x7ffff000;
    std::memcpy(&broken[directory], &farAway, 4);
    std::memcpy(&broken[directory + 4], &farAway, 4);
    writeBytes(dir.path() / "app" / "broken.dll", broken);
    for (const char* name : {"utf16.dll", "broken.dll"}) {
        const LoadDiagnosis diagnosis = walk(dir, name, system);
        EXPECT_EQ(diagnosis.kind, Kind::nothingFound) << diagnosis.text();
        ASSERT_EQ(diagnosis.notFollowed.size(), 1U) << name;
        EXPECT_NE(diagnosis.notFollowed[0].find("has a manifest the diagnosis cannot read"), std::string::npos)
            << diagnosis.notFollowed[0];
    }
}

#if !defined(_WIN32)
// The search order diagnoseLoad reads from the process: PATH's repeats listed once, at their first
// place, a folder that is not there marked so, the folders the library's DllDirectory objects hold
// listed and searched.
TEST(DiagnoseLoadSearchOrder, ListsEachFolderOnceWithItsReasonAndWhetherItExists) {
    TempDir dir;
    std::filesystem::create_directories(dir.path() / "app");
    std::filesystem::create_directories(dir.path() / "added");
    writeDll(dir.path() / "added" / "inadded.dll", {"F"});
    writeDll(dir.path() / "app" / "plugin.dll", {},
             {{"inadded.dll", {{"F", 0, false}}}, {"kx-absent.dll", {{"F", 0, false}}}});
    std::filesystem::create_directories(dir.path() / "cwd");
    const std::string current = (dir.path() / "cwd").u8string();
    const std::string gone = (dir.path() / "gone").u8string();
    const char* saved = std::getenv("PATH");
    const std::string savedPath = saved != nullptr ? saved : "";
    ::setenv("PATH", (current + ":" + gone + ":" + current + "/").c_str(), 1);
    LoadDiagnosis plain;
    LoadDiagnosis restricted;
    {
        const ScopedCurrentFolder here(dir.path() / "cwd");
        plain = diagnoseLoad(pathOf(dir.path() / "app" / "plugin.dll"), LoadSearch::plain);
        const DllDirectory added = DllDirectory::add(pathOf(dir.path() / "added"));
        restricted = diagnoseLoad(pathOf(dir.path() / "app" / "plugin.dll"), LoadSearch::restricted);
    }
    ::setenv("PATH", savedPath.c_str(), 1);

    ASSERT_EQ(plain.searchFolders.size(), plain.searched.size());
    std::vector<std::string> reasons;
    for (const SearchedFolder& place : plain.searchFolders) {
        reasons.push_back(place.reasonText());
    }
    EXPECT_EQ(reasons, (std::vector<std::string>{"the program's folder", "System32", "the 16-bit system folder",
                                                 "the Windows folder", "the current folder", "PATH entry 2"}))
        << plain.text();
    EXPECT_EQ(plain.searched.back(), gone);
    EXPECT_FALSE(plain.searchFolders.back().exists);
    EXPECT_NE(plain.text().find(gone + " (PATH entry 2, no such folder)"), std::string::npos) << plain.text();

    EXPECT_EQ(restricted.chain, (std::vector<std::string>{"plugin.dll", "kx-absent.dll"})) << restricted.text();
    EXPECT_EQ(restricted.tree.at(1).file, (dir.path() / "added" / "inadded.dll").u8string()) << restricted.text();
    const auto listed =
        std::find(restricted.searched.begin(), restricted.searched.end(), (dir.path() / "added").u8string());
    ASSERT_NE(listed, restricted.searched.end()) << restricted.text();
    const auto at = static_cast<std::size_t>(listed - restricted.searched.begin());
    EXPECT_EQ(restricted.searchFolders.at(at).reason, SearchedFolder::Reason::addedFolder);
    EXPECT_EQ(restricted.searchFolders.at(at + 1).reason, SearchedFolder::Reason::otherAddedFolders);
    EXPECT_NE(restricted.text().find("other code added with AddDllDirectory"), std::string::npos);
}
#endif

// diagnoseLoad reads the path as the loaders do, whatever the characters: never through the C
// locale's conversion, which knows only ASCII.
TEST(DiagnoseLoadPaths, TakesAPathOutsideAscii) {
    TempDir dir;
    const auto folder = dir.path() / std::filesystem::u8path(u8"pl\u00fcgins-\u00e9t\u00e9-\u65e5\u672c");
    std::filesystem::create_directories(folder);
    writeDll(folder / "dep.dll", {"F"});
    writeDll(folder / "plugin.dll", {}, {{"dep.dll", {{"F", 0, false}}}});
    ErrorCode error;
    const LoadDiagnosis diagnosis = diagnoseLoad(pathOf(folder / "plugin.dll"), LoadSearch::restricted, error);
    ASSERT_FALSE(error) << error.toString();
    EXPECT_EQ(diagnosis.kind, Kind::nothingFound) << diagnosis.text();
    EXPECT_EQ(diagnosis.tree.at(1).file, (folder / "dep.dll").u8string());
}

// Off Windows a file's name is bytes, not always UTF-8: the walk reads it by the name its folder
// gives, and says the name as it is.
TEST_F(Walk, ReadsAFileWhoseNameIsNoUtf8) {
    if (onWindows) {
        GTEST_SKIP() << "names here are UTF-16";
    }
    const std::string name = "\xff.dll";
    writeDll(dir.path() / "app" / "plugin.dll", {}, {{name, {{"F", 0, false}}}});
    writeDll(dir.path() / "app" / std::filesystem::path(name), {"F"});
    LoadDiagnosis diagnosis;
    ASSERT_NO_THROW(diagnosis = walk(dir, "plugin.dll", system));
    EXPECT_EQ(diagnosis.kind, Kind::nothingFound) << diagnosis.text();
    ASSERT_EQ(diagnosis.tree.size(), 2u);
    EXPECT_EQ(diagnosis.tree[1].name, name);
}

} // namespace
} // namespace storage::sharedlib::testkit
