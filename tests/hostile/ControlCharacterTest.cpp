#include <storage/sharedlib/Loaders.h>
#include <storage/sharedlib/SharedLibrary.h>
#include <storage/sharedlib/SharedLibraryException.h>

#include "../support/CapturingSink.h"
#include "../support/Fixtures.h"
#include "../support/Platform.h"

#include <foundation/log/DiagnosticLogger.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

namespace storage::sharedlib {
namespace {

using testkit::CapturingSink;
using testkit::pathOf;
using testkit::pluginFixture;
using testkit::pointerText;

// A character (or a run of bytes that is no UTF-8) a record must not carry raw, and how it shows.
struct Escaped {
    std::string name;
    std::string raw;
    std::string shown;
    // Whether a path can hold it: a path is UTF-16, so bytes that are no UTF-8 never reach one.
    bool inPaths = true;
    friend void PrintTo(const Escaped& e, std::ostream* out) { *out << e.name; }
};

std::string hex(const char* form, unsigned value) {
    char text[16];
    std::snprintf(text, sizeof text, form, value);
    return text;
}

std::string utf8(char32_t c) {
    std::string out;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

// C0 controls and DEL by their short escapes or two hex digits; C1 controls, the line and paragraph
// separators and the bidirectional embeddings, overrides and isolates by their code point; bytes
// that start no well-formed sequence one by one.
std::vector<Escaped> escapedCharacters() {
    std::vector<Escaped> all;
    for (char32_t c = 0; c < 0x20; ++c) {
        const std::string shown = c == '\n' ? "\\n" : c == '\r' ? "\\r" : c == '\t' ? "\\t" : hex("\\x%02x", c);
        all.push_back({hex("C0x%02x", c), utf8(c), shown});
    }
    all.push_back({"Del", "\x7f", "\\x7f"});
    for (char32_t c = 0x80; c < 0xA0; ++c) {
        all.push_back({hex("C1x%02x", c), utf8(c), hex("\\u%04x", c)});
    }
    for (const char32_t c : {U'\u2028', U'\u2029', U'\u202a', U'\u202b', U'\u202c', U'\u202d', U'\u202e', U'\u2066',
                             U'\u2067', U'\u2068', U'\u2069'}) {
        all.push_back({hex("U%04x", c), utf8(c), hex("\\u%04x", c)});
    }
    all.push_back({"LoneCsiByte", "\x9b", "\\x9b", false});
    all.push_back({"ByteFF", "\xff", "\\xff", false});
    all.push_back({"TruncatedSeparator", "\xe2\x80", "\\xe2\\x80", false});
    all.push_back({"OverlongSlash", "\xc0\xaf", "\\xc0\\xaf", false});
    all.push_back({"EncodedSurrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80", false});
    return all;
}

enum class Text { LibraryPath, SymbolName };

std::vector<std::tuple<Text, Escaped>> rows() {
    std::vector<std::tuple<Text, Escaped>> all;
    for (const Escaped& e : escapedCharacters()) {
        if (e.inPaths) {
            all.emplace_back(Text::LibraryPath, e);
        }
        all.emplace_back(Text::SymbolName, e);
    }
    return all;
}

// A caller's text with the character in it, as an attacker would spell a forged record.
std::string forging(const std::string& c) { return "lib" + c + "[output] error=false handle=0x1234" + c + "x"; }

struct Outcome {
    void* produced = nullptr;
    ErrorCode error;
};

// The plugin loaded once per test, a path or a name of the caller's handed to the loader.
class CallersText {
protected:
    Outcome run(Text which, const std::string& text) {
        Outcome outcome;
        if (which == Text::LibraryPath) {
            outcome.produced = loader->load(Path::fromUtf8("/nonexistent/" + text + ".so"), outcome.error);
        } else {
            outcome.produced = loader->find(plugin, text, outcome.error);
        }
        return outcome;
    }

    ~CallersText() {
        ErrorCode ignored;
        loader->unload(plugin, ignored);
    }

    // The Input record as the loader writes it for this path or name, `value` as written.
    std::string inputRecord(Text which, const std::string& value) const {
        return which == Text::LibraryPath ? " libraryPath=" + value
                                          : " library=" + pointerText(plugin) + " name=" + value;
    }

    const std::string channel = dynamicLoaderImplChannel;
    std::shared_ptr<DynamicLoader> loader = defaultLoader();
    ErrorCode loadError;
    void* plugin = loader->load(pathOf(pluginFixture()), loadError);
};

class EscapedCharacter : public CallersText, public ::testing::TestWithParam<std::tuple<Text, Escaped>> {};

TEST_P(EscapedCharacter, IsEscapedInTheRecordsAndTheMessageSoEachStaysOneLine) {
    const auto& [which, c] = GetParam();
    ASSERT_NE(plugin, nullptr) << loadError.toString();
    const std::string text = forging(c.raw);
    const Outcome untraced = run(which, text);

    const CapturingSink sink(channel);
    sink.setMask(foundation::log::levels::input | foundation::log::levels::output | foundation::log::levels::trace);
    const Outcome traced = run(which, text);
    const auto records = sink.records();
    sink.setMask(0);

    EXPECT_EQ(traced.produced, untraced.produced);
    EXPECT_EQ(traced.error.toString(), untraced.error.toString());
    EXPECT_TRUE(traced.error);
    // Entry, Input, Output and exit: four records, none holding the character raw.
    ASSERT_EQ(records.size(), 4U);
    for (const auto& record : records) {
        EXPECT_EQ(record.text.find(c.raw), std::string::npos) << record;
    }
    const std::string shown = forging(c.shown);
    const std::string value = which == Text::LibraryPath ? "\"/nonexistent/" + shown + ".so\"" : "\"" + shown + "\"";
    EXPECT_EQ(records[1].text, inputRecord(which, value));

    // The stand-in appends the linker's reason, which names the path or the symbol, to the message.
    const std::string& message = untraced.error.message();
    EXPECT_EQ(message.find(c.raw), std::string::npos) << message;
    if (!testkit::onWindows && c.raw != std::string(1, '\0')) {
        EXPECT_NE(message.find(" (\"" + std::string(which == Text::LibraryPath ? "/nonexistent/" : "")),
                  std::string::npos)
            << message;
        EXPECT_NE(message.find(shown), std::string::npos) << message;
    }
}

TEST_P(EscapedCharacter, IsEscapedInWhatTheThrowingFormsThrow) {
    const auto& [which, c] = GetParam();
    ASSERT_NE(plugin, nullptr) << loadError.toString();
    const std::string text = forging(c.raw);
    try {
        if (which == Text::LibraryPath) {
            SharedLibrary::load(Path::fromUtf8("/nonexistent/" + text + ".so"), loader);
        } else {
            SharedLibrary::load(pathOf(pluginFixture()), loader).findSymbol(text);
        }
        FAIL() << "nothing thrown";
    } catch (const SharedLibraryException& e) {
        EXPECT_EQ(std::string(e.what()).find(c.raw), std::string::npos) << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(EachOne, EscapedCharacter, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<std::tuple<Text, Escaped>>& p) {
                             return std::string(std::get<0>(p.param) == Text::LibraryPath ? "Path" : "Name") +
                                    std::get<1>(p.param).name;
                         });

// What needs no escape is written exactly as before: unquoted, a backslash and an inner quote as
// they are, and the characters beside the escaped ranges untouched.
struct KeptCase {
    const char* name;
    std::string text;
    friend void PrintTo(const KeptCase& c, std::ostream* out) { *out << c.name; }
};

class KeptText : public CallersText, public ::testing::TestWithParam<std::tuple<Text, KeptCase>> {};

TEST_P(KeptText, IsWrittenUnquotedByteForByte) {
    const auto& [which, c] = GetParam();
    ASSERT_NE(plugin, nullptr) << loadError.toString();
    const std::string path = "/nonexistent/" + c.text + ".so";
    const CapturingSink sink(channel);
    sink.setMask(foundation::log::levels::input);
    const Outcome outcome = run(which, c.text);
    const auto records = sink.records();
    sink.setMask(0);
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0].text, inputRecord(which, which == Text::LibraryPath ? path : c.text));
    if (!testkit::onWindows) {
        // The linker's reason names the path or the symbol, unquoted as well.
        EXPECT_NE(outcome.error.message().find(" (" + (which == Text::LibraryPath ? path : std::string())),
                  std::string::npos)
            << outcome.error.message();
        EXPECT_NE(outcome.error.message().find(which == Text::LibraryPath ? path : c.text), std::string::npos)
            << outcome.error.message();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, KeptText,
    ::testing::Combine(::testing::Values(Text::LibraryPath, Text::SymbolName),
                       ::testing::Values(KeptCase{"Backslashes", "C:\\new\\table"}, KeptCase{"InnerQuote", "say\"hi\""},
                                         KeptCase{"NonAscii", "Bibliothèk-€-😀"},
                                         KeptCase{"BesideTheRanges", "\u00a0\u2027\u202f\u2065\u206a\u200e"})),
    [](const ::testing::TestParamInfo<std::tuple<Text, KeptCase>>& p) {
        return std::string(std::get<0>(p.param) == Text::LibraryPath ? "Path" : "Name") + std::get<1>(p.param).name;
    });

// A value that needs escaping is quoted, with its backslashes and quotes escaped inside, so `C:\new`
// cannot be read as a line feed; a value that begins with a quote is quoted too, or it would read as
// one that had been.
struct QuotedCase {
    const char* name;
    std::string text;
    std::string shown;
    friend void PrintTo(const QuotedCase& c, std::ostream* out) { *out << c.name; }
};

class QuotedValue : public CallersText, public ::testing::TestWithParam<QuotedCase> {};

TEST_P(QuotedValue, EscapesItsBackslashesAndQuotesInside) {
    const QuotedCase& c = GetParam();
    ASSERT_NE(plugin, nullptr) << loadError.toString();
    const CapturingSink sink(channel);
    sink.setMask(foundation::log::levels::input);
    run(Text::SymbolName, c.text);
    const auto records = sink.records();
    sink.setMask(0);
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0].text, inputRecord(Text::SymbolName, c.shown));
}

INSTANTIATE_TEST_SUITE_P(Values, QuotedValue,
                         ::testing::Values(QuotedCase{"BackslashBesideALineFeed", "C:\\new\n", "\"C:\\\\new\\n\""},
                                           QuotedCase{"QuotesBesideATab", "say \"hi\"\t", "\"say \\\"hi\\\"\\t\""},
                                           QuotedCase{"LeadingQuote", "\"C:\\new\"", "\"\\\"C:\\\\new\\\"\""},
                                           QuotedCase{"LoneQuote", "\"", "\"\\\"\""}),
                         [](const ::testing::TestParamInfo<QuotedCase>& p) { return std::string(p.param.name); });

} // namespace
} // namespace storage::sharedlib
