#include <kxunicode/Escape.h>

#include <gtest/gtest.h>

#include <string>

namespace kx::unicode {
namespace {

struct EscapeCase {
    const char* name;
    std::string text;
    std::string line;
    std::string quoted;
    std::string value;
    // A JSON writer's output passed through: only what it leaves raw and a terminal acts on.
    std::string jsonText;
    friend void PrintTo(const EscapeCase& c, std::ostream* out) { *out << c.name; }
};

class Utf8Escape : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(Utf8Escape, WritesEachStyleAndSaysWhetherItNeededTo) {
    const EscapeCase& c = GetParam();
    std::string line = "kept:";
    appendEscaped(line, c.text, EscapeStyle::line);
    EXPECT_EQ(line, "kept:" + c.line);
    std::string quoted;
    appendEscaped(quoted, c.text, EscapeStyle::quoted);
    EXPECT_EQ(quoted, c.quoted);
    std::string value;
    appendValue(value, c.text);
    EXPECT_EQ(value, c.value);
    std::string jsonText;
    appendEscaped(jsonText, c.text, EscapeStyle::jsonText);
    EXPECT_EQ(jsonText, c.jsonText);
    EXPECT_EQ(needsEscaping(std::string_view(c.text), EscapeStyle::jsonText), c.jsonText != c.text);
    EXPECT_EQ(needsEscaping(std::string_view(c.text), EscapeStyle::line), c.line != c.text);
    EXPECT_EQ(needsEscaping(std::string_view(c.text), EscapeStyle::quoted), c.quoted != c.text);
    EXPECT_EQ(needsQuotingAsValue(std::string_view(c.text)), c.value != c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, Utf8Escape,
    ::testing::Values(
        EscapeCase{"Empty", "", "", "", "", ""},
        EscapeCase{"Ascii", "/opt/lib.so", "/opt/lib.so", "/opt/lib.so", "/opt/lib.so", "/opt/lib.so"},
        EscapeCase{"LongAsciiPastOneBlock", std::string(40, 'a'), std::string(40, 'a'), std::string(40, 'a'),
                   std::string(40, 'a'), std::string(40, 'a')},
        EscapeCase{"BackslashAndInnerQuote", "C:\\new\"x", "C:\\new\"x", "C:\\\\new\\\"x", "C:\\new\"x", "C:\\new\"x"},
        EscapeCase{"LeadingQuote", "\"a", "\"a", "\\\"a", "\"\\\"a\"", "\"a"},
        EscapeCase{"ShortEscapes", "a\nb\rc\td", "a\\nb\\rc\\td", "a\\nb\\rc\\td", "\"a\\nb\\rc\\td\"", "a\nb\rc\td"},
        EscapeCase{"OtherC0AndDel", std::string("\0\x1b\x7f", 3), "\\x00\\x1b\\x7f", "\\x00\\x1b\\x7f",
                   "\"\\x00\\x1b\\x7f\"", std::string("\0\x1b\\u007f", 8)},
        EscapeCase{"C1Ends", "\u0080\u009f", "\\u0080\\u009f", "\\u0080\\u009f", "\"\\u0080\\u009f\"",
                   "\\u0080\\u009f"},
        EscapeCase{"Nel", "a\u0085b", "a\\u0085b", "a\\u0085b", "\"a\\u0085b\"", "a\\u0085b"},
        EscapeCase{"LoneCsiByte", "\x9b[2J", "\\x9b[2J", "\\x9b[2J", "\"\\x9b[2J\"", "\\ufffd[2J"},
        EscapeCase{"Separators", "\u2028\u2029", "\\u2028\\u2029", "\\u2028\\u2029", "\"\\u2028\\u2029\"",
                   "\\u2028\\u2029"},
        EscapeCase{"Overrides", "\u202a\u202e", "\\u202a\\u202e", "\\u202a\\u202e", "\"\\u202a\\u202e\"",
                   "\\u202a\\u202e"},
        EscapeCase{"Isolates", "\u2066\u2069", "\\u2066\\u2069", "\\u2066\\u2069", "\"\\u2066\\u2069\"",
                   "\\u2066\\u2069"},
        EscapeCase{"NeighboursStay", "\u00a0\u2027\u202f\u2065\u206a\u200f", "\u00a0\u2027\u202f\u2065\u206a\u200f",
                   "\u00a0\u2027\u202f\u2065\u206a\u200f", "\u00a0\u2027\u202f\u2065\u206a\u200f",
                   "\u00a0\u2027\u202f\u2065\u206a\u200f"},
        EscapeCase{"NonAscii", "Bibliothèk-€-😀", "Bibliothèk-€-😀", "Bibliothèk-€-😀", "Bibliothèk-€-😀",
                   "Bibliothèk-€-😀"},
        EscapeCase{"InvalidBytesEachByItself", "a\xff\xc3", "a\\xff\\xc3", "a\\xff\\xc3", "\"a\\xff\\xc3\"",
                   "a\\ufffd\\ufffd"},
        EscapeCase{"TruncatedSequenceThenAscii", "\xe2\x80z", "\\xe2\\x80z", "\\xe2\\x80z", "\"\\xe2\\x80z\"",
                   "\\ufffd\\ufffdz"},
        EscapeCase{"OverlongAndSurrogate", "\xc0\xaf\xed\xa0\x80", "\\xc0\\xaf\\xed\\xa0\\x80",
                   "\\xc0\\xaf\\xed\\xa0\\x80", "\"\\xc0\\xaf\\xed\\xa0\\x80\"", "\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd"},
        EscapeCase{"EscapedPastTheFirstBlock", std::string(20, 'a') + "\n", std::string(20, 'a') + "\\n",
                   std::string(20, 'a') + "\\n", "\"" + std::string(20, 'a') + "\\n\"", std::string(20, 'a') + "\n"}),
    [](const ::testing::TestParamInfo<EscapeCase>& p) { return std::string(p.param.name); });

TEST(Utf16Escape, EscapesTheSameCharactersAndLoneSurrogatesByTheirUnit) {
    std::u16string text = u"a\n\u0085\u202e😀\\\"";
    text += static_cast<char16_t>(0xD800);
    text += u"b";
    std::u16string quoted;
    appendEscaped(quoted, text, EscapeStyle::quoted);
    EXPECT_EQ(quoted, u"a\\n\\u0085\\u202e😀\\\\\\\"\\ud800b");
    EXPECT_TRUE(needsQuotingAsValue(std::u16string_view(text)));
    EXPECT_FALSE(needsQuotingAsValue(std::u16string_view(u"C:\\new-😀-\u202f")));
    std::u16string value;
    appendValue(value, u"C:\\new-😀-\u202f");
    EXPECT_EQ(value, u"C:\\new-😀-\u202f");
}

} // namespace
} // namespace kx::unicode
