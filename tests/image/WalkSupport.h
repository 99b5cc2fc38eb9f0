#pragma once

// What the walk's tests share: PE files written for each case, a system that answers as told, and
// the walk of a test folder's app/ROOT.

#include "PeBuilder.h"

#include "../support/Fixtures.h"

#include "image/DependencyWalk.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace storage::sharedlib::testkit {

using Kind = LoadDiagnosis::Kind;

// What a text says of kernel32.dll where no Windows system folder is known.
constexpr const char* kernel32NotChecked =
    "; not checked: KERNEL32.dll, DLLs of the system's own, as no Windows system folder was named or found here";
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
    // Files compared one by one: fine for a test's handful.
    bool fileIdentity(const std::filesystem::path& file, image::FileIdentity& identity) override {
        std::error_code error;
        for (std::size_t i = 0; i < seen.size(); ++i) {
            if (std::filesystem::equivalent(seen[i], file, error)) {
                identity = image::FileIdentity{1, i};
                return true;
            }
        }
        if (!std::filesystem::exists(file, error)) {
            return false;
        }
        seen.push_back(file);
        identity = image::FileIdentity{1, seen.size() - 1};
        return true;
    }

    std::map<std::string, std::filesystem::path> known;
    std::vector<std::filesystem::path> seen;
};

inline void writeBytes(const std::filesystem::path& file, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Exports by name: a function, or a forwarder when the text holds a dot.
inline std::vector<std::uint8_t> dllBytes(const std::vector<std::string>& exports, const Imports& imports = {},
                                          bool pe32Plus = true, bool entryPoint = false) {
    PeBuilder pe(pe32Plus);
    if (entryPoint) {
        pe.setEntryPoint(PeBuilder::sectionRva);
    }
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
    return pe.build();
}

inline void writeDll(const std::filesystem::path& file, const std::vector<std::string>& exports,
                     const Imports& imports = {}) {
    writeBytes(file, dllBytes(exports, imports));
}

// The walk of app/ROOT, searching app/ unless the rules name other folders.
inline LoadDiagnosis walk(const TempDir& dir, const std::string& root, ToldSystem& system,
                          const image::WalkLimits& limits = image::WalkLimits(), image::WalkCounts* counts = nullptr,
                          image::SearchRules rules = image::SearchRules()) {
    if (rules.folders.empty()) {
        rules.folders = {dir.path() / "app"};
    }
    return image::walkDependencies(dir.path() / "app" / root, false, rules, system, 0x8664, limits, counts);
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

} // namespace storage::sharedlib::testkit
