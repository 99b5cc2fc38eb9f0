#include <kxunicode/Utf.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

namespace kx::unicode {
namespace {

constexpr char16_t high = 0xD83D;
constexpr char16_t low = 0xDE00;

struct ToUtf8Case {
    const char* name;
    std::u16string text;
    std::size_t rejectedAt;
    std::string replaced;
    friend void PrintTo(const ToUtf8Case& c, std::ostream* out) { *out << c.name; }
};

class Utf16ToUtf8 : public ::testing::TestWithParam<ToUtf8Case> {};

TEST_P(Utf16ToUtf8, StrictStopsAtTheFirstLoneSurrogateAndReplacingWritesUFFFD) {
    const ToUtf8Case& c = GetParam();
    std::string strict = "stale";
    EXPECT_EQ(toUtf8(std::u16string_view(c.text), strict, OnInvalid::reject), c.rejectedAt);
    std::string replaced = "stale";
    EXPECT_EQ(toUtf8(std::u16string_view(c.text), replaced, OnInvalid::replace), npos);
    EXPECT_EQ(replaced, c.replaced);
    if (c.rejectedAt == npos) {
        EXPECT_EQ(strict, c.replaced);
    } else {
        EXPECT_EQ(strict, c.replaced.substr(0, strict.size())) << "what came before the lone surrogate";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, Utf16ToUtf8,
    ::testing::Values(ToUtf8Case{"Empty", u"", npos, ""}, ToUtf8Case{"Ascii", u"/opt/lib.so", npos, "/opt/lib.so"},
                      ToUtf8Case{"Bmp", u"Bibliothèk-€", npos, "Bibliothèk-€"}, ToUtf8Case{"Pair", u"a😀b", npos, "a😀b"},
                      ToUtf8Case{"LoneHighAtTheEnd", std::u16string(u"ab") + high, 2, "ab\uFFFD"},
                      ToUtf8Case{"LoneLowFirst", std::u16string(1, low) + u"é", 0, "\uFFFDé"},
                      ToUtf8Case{"TwoHighs", std::u16string(u"€") + high + high + low, 1, "€\uFFFD😀"},
                      ToUtf8Case{"PairReversed", std::u16string(u"x") + low + high, 1, "x\uFFFD\uFFFD"}),
    [](const ::testing::TestParamInfo<ToUtf8Case>& p) { return std::string(p.param.name); });

TEST(Utf32ToUtf8, ValuesPastUnicodeAndSurrogateCodePointsAreNoScalarValues) {
    const std::u32string text = {U'a', 0x110000, U'b', 0xDC00, U'😀'};
    std::string out;
    EXPECT_EQ(toUtf8(std::u32string_view(text), out, OnInvalid::reject), 1U);
    EXPECT_EQ(out, "a");
    EXPECT_EQ(toUtf8(std::u32string_view(text), out, OnInvalid::replace), npos);
    EXPECT_EQ(out, "a\uFFFDb\uFFFD😀");
}

struct FromUtf8Case {
    const char* name;
    std::string bytes;
    std::size_t rejectedAt;
    std::u16string replaced;
    friend void PrintTo(const FromUtf8Case& c, std::ostream* out) { *out << c.name; }
};

class Utf8ToUtf16 : public ::testing::TestWithParam<FromUtf8Case> {};

TEST_P(Utf8ToUtf16, StrictGivesTheOffsetAndReplacingOneUFFFDPerByteThatStartsNoSequence) {
    const FromUtf8Case& c = GetParam();
    std::u16string out;
    EXPECT_EQ(fromUtf8(c.bytes, out, OnInvalid::reject), c.rejectedAt);
    EXPECT_EQ(fromUtf8(c.bytes, out, OnInvalid::replace), npos);
    EXPECT_EQ(out, c.replaced);
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, Utf8ToUtf16,
    ::testing::Values(FromUtf8Case{"Ascii", "lib.so", npos, u"lib.so"},
                      FromUtf8Case{"EveryLength", "a\u00E9\u20AC\U0001F600", npos, u"a\u00E9\u20AC\U0001F600"},
                      FromUtf8Case{"Truncated", "a\xE2\x82", 1, u"a\uFFFD\uFFFD"},
                      FromUtf8Case{"Overlong", "\xC0\xAFz", 0, u"\uFFFD\uFFFDz"},
                      FromUtf8Case{"EncodedSurrogate", "a\xED\xA0\x80", 1, u"a\uFFFD\uFFFD\uFFFD"},
                      FromUtf8Case{"BeyondUnicode", "\xF4\x90\x80\x80", 0, u"\uFFFD\uFFFD\uFFFD\uFFFD"},
                      FromUtf8Case{"LoneContinuationAfterBmp", "\u20AC\x80", 3, u"\u20AC\uFFFD"}),
    [](const ::testing::TestParamInfo<FromUtf8Case>& p) { return std::string(p.param.name); });

struct SubpartCase {
    const char* name;
    std::string bytes;
    std::u32string decoded;
    // How many U+FFFD fromUtf8 writes under `replace` for the same bytes, one per byte.
    std::size_t perByte;
    friend void PrintTo(const SubpartCase& c, std::ostream* out) { *out << c.name; }
};

class Utf8ByMaximalSubparts : public ::testing::TestWithParam<SubpartCase> {};

TEST_P(Utf8ByMaximalSubparts, EachMaximalIllFormedSubsequenceBecomesOneUFFFD) {
    const SubpartCase& c = GetParam();
    std::u32string decoded;
    decodeUtf8ByMaximalSubparts(c.bytes, [&decoded](char32_t cp) { decoded.push_back(cp); });
    EXPECT_EQ(decoded, c.decoded);
    std::u32string perByte;
    fromUtf8(c.bytes, perByte, OnInvalid::replace);
    EXPECT_EQ(static_cast<std::size_t>(std::count(perByte.begin(), perByte.end(), replacementCharacter)), c.perByte);
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, Utf8ByMaximalSubparts,
    ::testing::Values(SubpartCase{"EveryLength", "a\u00E9\u20AC\U0001F600", U"a\u00E9\u20AC\U0001F600", 0},
                      SubpartCase{"TruncatedAtTheEnd", "\u20AC\xE2\x82", U"\u20AC\uFFFD", 2},
                      SubpartCase{"TruncatedBeforeALead", "\xF0\x9F\x98\xC3\xA9", U"\uFFFD\u00E9", 3},
                      SubpartCase{"TruncatedBeforeAscii", "\xE2\x82z", U"\uFFFDz", 2},
                      SubpartCase{"OverlongTwo", "\xC0\xAF", U"\uFFFD\uFFFD", 2},
                      SubpartCase{"OverlongThree", "\xE0\x80\xAF", U"\uFFFD\uFFFD\uFFFD", 3},
                      SubpartCase{"OverlongFour", "\xF0\x8F\xBF\xBF", U"\uFFFD\uFFFD\uFFFD\uFFFD", 4},
                      SubpartCase{"EncodedSurrogate", "\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD", 3},
                      SubpartCase{"PastU10FFFF", "\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD", 4},
                      SubpartCase{"LeadPastU10FFFF", "\xF5\x80", U"\uFFFD\uFFFD", 2},
                      SubpartCase{"LoneContinuations", "\x80\xBF", U"\uFFFD\uFFFD", 2},
                      // The example the Unicode standard gives for this practice.
                      SubpartCase{"UnicodeExample",
                                  "a\xF1\x80\x80\xE1\x80\xC2"
                                  "b\x80"
                                  "c\x80\xBF"
                                  "d",
                                  U"a\uFFFD\uFFFD\uFFFDb\uFFFDc\uFFFD\uFFFDd", 9}),
    [](const ::testing::TestParamInfo<SubpartCase>& p) { return std::string(p.param.name); });

TEST(Utf16AndUtf32, LoneSurrogatesSurviveTheWayThereAndBack) {
    const std::u16string text = std::u16string(u"/a/😀/") + low + u"€" + high;
    std::u32string wide;
    widenUtf16(text, wide);
    EXPECT_EQ(wide, (std::u32string{U'/', U'a', U'/', U'😀', U'/', low, U'€', high}));
    std::u16string back;
    narrowToUtf16(std::u32string_view(wide), back);
    EXPECT_EQ(back, text);
    narrowToUtf16(std::u32string_view(std::u32string{0x110000, U'x'}), back);
    EXPECT_EQ(back, u"\uFFFDx");
}

TEST(LoneSurrogates, AreFoundAndReplacedButPairsLeftAlone) {
    std::u16string text = std::u16string(u"é") + high + low + u"x" + low + high;
    EXPECT_EQ(findLoneSurrogate(std::u16string_view(text)), 4U);
    replaceLoneSurrogates(text);
    EXPECT_EQ(text, u"é😀x\uFFFD\uFFFD");
    EXPECT_EQ(findLoneSurrogate(std::u16string_view(text)), npos);
}

// The copy taken for text that needs no decoding must give what decoding it would.
std::string encodedOneByOne(std::u16string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += readScalar(text, i).length) {
        char buffer[4];
        out.append(buffer, detail::putUtf8(buffer, readScalar(text, i).value));
    }
    return out;
}

TEST(FastPaths, AgreeWithUnitByUnitConversionAtEveryLengthAndPosition) {
    std::mt19937 random(7);
    const char16_t alphabet[] = {u'a', u'/', u'\0', 0x7F, 0x80, u'é', u'€', 0xD7FF, 0xE000, 0xFFFF, high, low};
    for (std::size_t length = 0; length < 70; ++length) {
        for (int round = 0; round < 20; ++round) {
            std::u16string text;
            // Mostly ASCII, with at most one unit from elsewhere, so the fast paths are tried at each position.
            for (std::size_t i = 0; i < length; ++i) {
                text.push_back(static_cast<char16_t>(u'a' + random() % 26));
            }
            if (length != 0 && round != 0) {
                text[random() % length] = alphabet[random() % std::size(alphabet)];
            }
            std::string utf8;
            toUtf8(std::u16string_view(text), utf8, OnInvalid::replace);
            ASSERT_EQ(utf8, encodedOneByOne(text));
            std::u32string wide;
            widenUtf16(text, wide);
            std::u16string back;
            narrowToUtf16(std::u32string_view(wide), back);
            ASSERT_EQ(back, text);
            if (findLoneSurrogate(std::u16string_view(text)) == npos) {
                std::u16string decoded;
                ASSERT_EQ(fromUtf8(utf8, decoded, OnInvalid::reject), npos);
                ASSERT_EQ(decoded, text);
            }
        }
    }
}

} // namespace
} // namespace kx::unicode
