// The dependency walk over PE files written for each case, with a system that answers as told:
// KnownDLLs ahead of the folders, forwarders followed and their loops cut, cycles and depth bounded.

#include "PeBuilder.h"

#include "../support/Fixtures.h"

#include "image/DependencyWalk.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

namespace storage::sharedlib::testkit {
namespace {

using Kind = LoadDiagnosis::Kind;
using Imports = std::vector<std::pair<std::string, std::vector<PeBuilder::Import>>>;

class ToldSystem final : public image::SystemView {
public:
    bool loadedFile(const std::string&, std::filesystem::path&) override { return false; }
    ApiSet apiSet(const std::string&) override { return ApiSet::unknown; }
    bool knownDll(const std::string& name, std::filesystem::path& file) override {
        const auto found = known.find(name);
        if (found == known.end()) {
            return false;
        }
        file = found->second;
        return true;
    }

    std::map<std::string, std::filesystem::path> known;
};

// Exports by name: a function, or a forwarder when the text holds a dot.
void writeDll(const std::filesystem::path& file, const std::vector<std::string>& exports, const Imports& imports = {}) {
    PeBuilder pe(true);
    std::vector<PeBuilder::Function> functions;
    std::vector<std::pair<std::string, std::uint16_t>> names;
    for (const std::string& e : exports) {
        const std::size_t equals = e.find('=');
        names.emplace_back(e.substr(0, equals), static_cast<std::uint16_t>(functions.size()));
        functions.push_back(equals == std::string::npos ? PeBuilder::Function{0x1000, ""}
                                                        : PeBuilder::Function{0, e.substr(equals + 1)});
    }
    if (!functions.empty()) {
        pe.addExports(1, functions, names);
    }
    if (!imports.empty()) {
        pe.addImports(imports);
    }
    const std::vector<std::uint8_t> bytes = pe.build();
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

LoadDiagnosis walk(const TempDir& dir, const std::string& root, ToldSystem& system,
                   const image::WalkLimits& limits = image::WalkLimits()) {
    image::SearchRules rules;
    rules.folders = {dir.path() / "app"};
    return image::walkDependencies(dir.path() / "app" / root, false, rules, system, 0x8664, limits);
}

class Walk : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(dir.path() / "app");
        std::filesystem::create_directories(dir.path() / "system");
    }

    TempDir dir;
    ToldSystem system;
};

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

} // namespace
} // namespace storage::sharedlib::testkit
