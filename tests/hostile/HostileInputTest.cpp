#include <storage/sharedlib/Loaders.h>
#include <storage/sharedlib/SharedLibrary.h>

#include "../support/CapturingSink.h"
#include "../support/Fixtures.h"
#include "../support/Platform.h"

#include <foundation/log/DiagnosticLogger.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <optional>
#include <string_view>
#include <tuple>

namespace storage::sharedlib {
namespace {

using testkit::CapturingSink;
using testkit::expectedCode;
using testkit::isMapped;
using testkit::pathOf;
using testkit::pluginFixture;
using testkit::TempDir;

const std::string channel = dynamicLoaderImplChannel;

struct Outcome {
    bool produced = false; // a handle or an address came back
    ErrorCode error;

    bool operator==(const Outcome& other) const {
        return produced == other.produced && error.value() == other.error.value() &&
               error.message() == other.error.message();
    }
    friend std::ostream& operator<<(std::ostream& out, const Outcome& o) {
        return out << (o.produced ? "produced" : "nothing") << ", " << o.error.toString();
    }
};

// Files and handles every row may use, laid out once per run of a row.
class Ground {
public:
    explicit Ground(std::shared_ptr<DynamicLoader> through) : loader(std::move(through)) {
        plugin = dir.copy(pluginFixture(), "libplugin.so");
        std::filesystem::create_directories(dir.path() / "a-directory.so");
        dir.write("empty.so", "");
        dir.write("text.so", "#!/bin/sh\necho this is no library\n");
        truncated = dir.write("truncated.so", prefixOf(pluginFixture(), 700));
        otherMachine =
            dir.write("other-machine.so", testkit::onWindows ? peImageFor(pluginFixture(), 0xAA64 /* ARM64 */)
                                                             : elfHeaderFor(183 /* AArch64 */));
        dir.makeFolders("Bibliothèk-€-😀");
        nonAsciiPlugin = dir.copy(pluginFixture(), "Bibliothèk-€-😀/libplugin.so");
        if constexpr (testkit::onWindows) {
            // Windows lets only privileged or developer-mode accounts make links, and Wine 8 none.
            std::error_code noLink;
            std::filesystem::create_symlink(plugin, dir.path() / "liblink.so", noLink);
            if (!noLink) {
                link = dir.path() / "liblink.so";
            }
        } else {
            link = dir.path() / "liblink.so";
            std::filesystem::create_symlink(plugin, link);
        }
        relativePlugin = std::filesystem::relative(plugin, std::filesystem::current_path());
        if (relativePlugin.empty()) {
            // Windows: the temporary folder is on another drive than the working one, and no
            // relative path leads from one drive to another.
            here.emplace(std::filesystem::current_path());
            relativePlugin =
                std::filesystem::relative(here->copy(pluginFixture(), "libplugin.so"), std::filesystem::current_path());
        }
        relativePlugin = std::filesystem::path(".") / relativePlugin;
        ErrorCode error;
        freed = loader->load(pathOf(dir.copy(pluginFixture(), "libfreed.so")), error);
        loader->unload(freed, error);
    }

    Outcome load(const Path& path) const {
        Outcome outcome;
        void* native = loader->load(path, outcome.error);
        outcome.produced = native != nullptr;
        if (native != nullptr) {
            ErrorCode ignored;
            loader->unload(native, ignored);
        }
        return outcome;
    }
    Outcome load(const std::filesystem::path& file) const { return load(pathOf(file)); }

    Outcome find(const std::string& name) const {
        const SharedLibrary library = SharedLibrary::load(pathOf(plugin), loader);
        Outcome outcome;
        outcome.produced = library.findSymbol(name, outcome.error) != nullptr;
        return outcome;
    }
    Outcome findWith(void* native, const std::string& name) const {
        Outcome outcome;
        outcome.produced = loader->find(native, name, outcome.error) != nullptr;
        return outcome;
    }
    Outcome unload(void* native) const {
        Outcome outcome;
        loader->unload(native, outcome.error);
        return outcome;
    }

    std::vector<std::filesystem::path> libraries() const {
        std::vector<std::filesystem::path> all = {plugin, nonAsciiPlugin, truncated, otherMachine};
        if (here) {
            all.push_back(here->path() / "libplugin.so");
        }
        return all;
    }

    TempDir dir;
    std::optional<TempDir> here;
    std::shared_ptr<DynamicLoader> loader;
    std::filesystem::path plugin;
    std::filesystem::path truncated;
    std::filesystem::path otherMachine;
    std::filesystem::path nonAsciiPlugin;
    std::filesystem::path link;
    std::filesystem::path relativePlugin;
    void* freed = nullptr;

private:
    static std::string prefixOf(const std::filesystem::path& file, std::size_t size) {
        std::ifstream in(file, std::ios::binary);
        std::string bytes(size, '\0');
        in.read(bytes.data(), static_cast<std::streamsize>(size));
        return bytes;
    }
    // A valid 64-bit little-endian ELF shared-object header for another machine.
    static std::string elfHeaderFor(std::uint16_t machine) {
        std::string header(64, '\0');
        header.replace(0, 7,
                       "\x7f"
                       "ELF\x02\x01\x01");
        header[16] = 3; // ET_DYN
        header[18] = static_cast<char>(machine & 0xFF);
        header[19] = static_cast<char>(machine >> 8);
        header[20] = 1;  // EV_CURRENT
        header[52] = 64; // e_ehsize
        return header + std::string(4096, '\0');
    }
    // A copy of a PE image whose header names another machine.
    static std::string peImageFor(const std::filesystem::path& image, std::uint16_t machine) {
        std::ifstream in(image, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (bytes.size() < 0x40) {
            return bytes;
        }
        const std::size_t header = static_cast<unsigned char>(bytes[0x3C]) |
                                   static_cast<std::size_t>(static_cast<unsigned char>(bytes[0x3D])) << 8U;
        if (header + 6 <= bytes.size()) {
            bytes[header + 4] = static_cast<char>(machine & 0xFF);
            bytes[header + 5] = static_cast<char>(machine >> 8);
        }
        return bytes;
    }
};

int bogusObject = 0;

constexpr int sameOutcome = -1;

struct Row {
    const char* name;
    std::function<Outcome(const Ground&)> run;
    bool produced;
    int code;
    // Where the restricted loader differs: the code it fails with instead.
    int restrictedCode = sameOutcome;
    friend void PrintTo(const Row& r, std::ostream* out) { *out << r.name; }
};

const Row rows[] = {
    {"EmptyPath", [](const Ground& g) { return g.load(Path()); }, false, expectedCode(87, 126)},
    {"Directory", [](const Ground& g) { return g.load(g.dir.path() / "a-directory.so"); }, false, 5},
    {"MissingFile", [](const Ground& g) { return g.load(g.dir.path() / "libnope.so"); }, false, 126},
    {"MissingFolder", [](const Ground& g) { return g.load(g.dir.path() / "nope" / "libnope.so"); }, false, 126},
    {"EmptyFile", [](const Ground& g) { return g.load(g.dir.path() / "empty.so"); }, false, 193},
    {"TextFile", [](const Ground& g) { return g.load(g.dir.path() / "text.so"); }, false, 193},
    {"TruncatedLibrary", [](const Ground& g) { return g.load(g.truncated); }, false, 193},
    {"OtherMachine", [](const Ground& g) { return g.load(g.otherMachine); }, false, 193},
    {"MissingDependency", [](const Ground& g) { return g.load(testkit::needsMissingFixture()); }, false, 126},
    {"UnresolvedSymbol", [](const Ground& g) { return g.load(testkit::unresolvedFixture()); }, false, 127},
    {"EmbeddedNul",
     [](const Ground& g) { return g.load(Path(pathOf(g.plugin).text() + std::u16string(1, u'\0') + u"x")); }, false,
     123},
    {"LoneSurrogate",
     [](const Ground& g) { return g.load(Path(pathOf(g.dir.path()).text() + u"/lib" + char16_t(0xD800) + u".so")); },
     false, expectedCode(123, 126)},
    {"VeryLongPath",
     [](const Ground& g) { return g.load(Path(pathOf(g.dir.path()).text() + std::u16string(5000, u'x'))); }, false,
     expectedCode(206, 126)},
    {"NonAsciiPath", [](const Ground& g) { return g.load(g.nonAsciiPlugin); }, true, 0},
    {"RelativePath", [](const Ground& g) { return g.load(g.relativePlugin); }, true, 0, 161},
    {"SymbolicLink", [](const Ground& g) { return g.load(g.link); }, true, 0},
    {"EmptyName", [](const Ground& g) { return g.find(""); }, false, 127},
    {"NameWithNul", [](const Ground& g) { return g.find(std::string("fixture_add\0x", 13)); }, false, 127},
    {"MegabyteName", [](const Ground& g) { return g.find(std::string(1 << 20, 'n')); }, false, 127},
    {"NonAsciiName", [](const Ground& g) { return g.find("fixture_ädd_€"); }, false, 127},
    {"DataName", [](const Ground& g) { return g.find("fixture_greeting"); }, true, 0},
    // Wine looks a handle up among the loaded modules before reading it, so a pointer to
    // something else, or to a freed module, comes back as 126 instead of crashing.
    {"FindWithNullHandle", [](const Ground& g) { return g.findWith(nullptr, "fixture_add"); }, false, 6},
    {"FindWithBogusHandle", [](const Ground& g) { return g.findWith(&bogusObject, "fixture_add"); }, false, 126},
    {"FindWithFreedHandle", [](const Ground& g) { return g.findWith(g.freed, "fixture_add"); }, false, 126},
    {"UnloadNullHandle", [](const Ground& g) { return g.unload(nullptr); }, false, 6},
    {"UnloadBogusHandle", [](const Ground& g) { return g.unload(&bogusObject); }, false, 126},
    {"UnloadFreedHandle", [](const Ground& g) { return g.unload(g.freed); }, false, 126},
};

// Each row through the plain loader and through the restricted one.
class HostileInput : public ::testing::TestWithParam<std::tuple<Row, bool>> {};

TEST_P(HostileInput, GivesAClearOutcomeThatTracingDoesNotChange) {
    const auto& [row, restricted] = GetParam();
    const Ground ground(restricted ? restrictedSearchLoader() : defaultLoader());
    const bool differs = restricted && row.restrictedCode != sameOutcome;
    const bool produced = differs ? false : row.produced;
    const int code = differs ? row.restrictedCode : row.code;
    const std::string_view name = row.name;
    if (name == "SymbolicLink" && ground.link.empty()) {
        GTEST_SKIP() << (testkit::underWine() ? "Wine makes no symbolic links"
                                              : "this Windows account may not make symbolic links");
    }
    if (name == "UnresolvedSymbol" && testkit::underWine()) {
        GTEST_SKIP() << "Wine binds an import that its DLL does not export to a stub, and the load succeeds";
    }
    const Outcome untraced = row.run(ground);

    const CapturingSink sink(restricted ? std::string(restrictedSearchChannel) : channel);
    sink.setMask(foundation::log::levels::input | foundation::log::levels::output | foundation::log::levels::trace);
    const Outcome traced = row.run(ground);
    const bool recorded = !sink.records().empty();
    sink.setMask(0);

    EXPECT_EQ(untraced, traced);
    EXPECT_TRUE(recorded);
    EXPECT_EQ(untraced.produced, produced) << untraced;
    EXPECT_EQ(untraced.error.value(), code) << untraced;
    if (code != 0) {
        EXPECT_FALSE(untraced.error.message().empty());
        EXPECT_NE(untraced.error.message(), "unknown error");
    }
    for (const auto& library : ground.libraries()) {
        EXPECT_FALSE(isMapped(library)) << library;
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, HostileInput, ::testing::Combine(::testing::ValuesIn(rows), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<Row, bool>>& p) {
                             return std::string(std::get<0>(p.param).name) + (std::get<1>(p.param) ? "Restricted" : "");
                         });

} // namespace
} // namespace storage::sharedlib
