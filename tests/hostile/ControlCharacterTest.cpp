#include <storage/sharedlib/Loaders.h>
#include <storage/sharedlib/SharedLibrary.h>

#include "../support/CapturingSink.h"
#include "../support/Fixtures.h"

#include <foundation/log/DiagnosticLogger.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <tuple>

namespace storage::sharedlib {
namespace {

using testkit::CapturingSink;
using testkit::pathOf;
using testkit::pluginFixture;
using testkit::pointerText;

// How a record writes the character: the short escapes where C has them, else two hex digits.
std::string escaped(char c) {
    switch (c) {
    case '\n':
        return "\\n";
    case '\r':
        return "\\r";
    case '\t':
        return "\\t";
    default: {
        char text[5];
        std::snprintf(text, sizeof text, "\\x%02x", static_cast<unsigned char>(c));
        return text;
    }
    }
}

bool holdsControl(const std::string& text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            return true;
        }
    }
    return false;
}

std::vector<char> controlCharacters() {
    std::vector<char> all;
    for (int c = 0; c < 0x20; ++c) {
        all.push_back(static_cast<char>(c));
    }
    all.push_back('\x7F');
    return all;
}

enum class Text { LibraryPath, SymbolName };
void PrintTo(Text text, std::ostream* out) { *out << (text == Text::LibraryPath ? "library path" : "symbol name"); }

// A caller's text with a control character in it, as an attacker would spell a forged record.
std::string forging(char c) { return std::string("lib") + c + "[output] error=false handle=0x1234" + c + "x"; }

class ControlCharacter : public ::testing::TestWithParam<std::tuple<Text, char>> {
protected:
    struct Outcome {
        void* produced = nullptr;
        ErrorCode error;
    };

    Outcome run(const std::string& text) {
        Outcome outcome;
        if (std::get<0>(GetParam()) == Text::LibraryPath) {
            outcome.produced = loader->load(Path::fromUtf8("/nonexistent/" + text + ".so"), outcome.error);
        } else {
            outcome.produced = loader->find(plugin, text, outcome.error);
        }
        return outcome;
    }

    void TearDown() override {
        ErrorCode ignored;
        loader->unload(plugin, ignored);
    }

    const std::string channel = dynamicLoaderImplChannel;
    std::shared_ptr<DynamicLoader> loader = defaultLoader();
    ErrorCode loadError;
    void* plugin = loader->load(pathOf(pluginFixture()), loadError);
};

TEST_P(ControlCharacter, IsEscapedSoEachRecordStaysOneLine) {
    const auto [which, c] = GetParam();
    ASSERT_NE(plugin, nullptr) << loadError.toString();
    const std::string text = forging(c);
    const Outcome untraced = run(text);

    const CapturingSink sink(channel);
    sink.setMask(foundation::log::levels::input | foundation::log::levels::output | foundation::log::levels::trace);
    const Outcome traced = run(text);
    const auto records = sink.records();
    sink.setMask(0);

    EXPECT_EQ(traced.produced, untraced.produced);
    EXPECT_EQ(traced.error.toString(), untraced.error.toString());
    EXPECT_TRUE(traced.error);
    // Entry, Input, Output and exit: four records, none holding a control character of its own.
    ASSERT_EQ(records.size(), 4U);
    for (const auto& record : records) {
        EXPECT_FALSE(holdsControl(record.text)) << record;
    }
    const std::string shown = "lib" + escaped(c) + "[output] error=false handle=0x1234" + escaped(c) + "x";
    if (which == Text::LibraryPath) {
        EXPECT_EQ(records[1].text, " libraryPath=/nonexistent/" + shown + ".so");
    } else {
        EXPECT_EQ(records[1].text, " library=" + pointerText(plugin) + " name=" + shown);
    }
}

INSTANTIATE_TEST_SUITE_P(EachOne, ControlCharacter,
                         ::testing::Combine(::testing::Values(Text::LibraryPath, Text::SymbolName),
                                            ::testing::ValuesIn(controlCharacters())),
                         [](const ::testing::TestParamInfo<std::tuple<Text, char>>& p) {
                             char hex[3];
                             std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(std::get<1>(p.param)));
                             return std::string(std::get<0>(p.param) == Text::LibraryPath ? "Path" : "Name") + "0x" +
                                    hex;
                         });

} // namespace
} // namespace storage::sharedlib
