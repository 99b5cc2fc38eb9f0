#include <foundation/log/DiagnosticLogger.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace foundation::log {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Pair;

TEST(LevelSpec, NamesNumbersAndEveryChannel) {
    std::vector<std::string> problems;
    const auto parsed = detail::parseLevelSpec(
        " storage::sharedlib::windows::DynamicLoaderImpl = input, output,trace ; other=0x26;third=6;*=all; ", problems);
    EXPECT_THAT(problems, IsEmpty());
    EXPECT_THAT(parsed.channels,
                ElementsAre(Pair("other", 0x26U), Pair("storage::sharedlib::windows::DynamicLoaderImpl", 38U),
                            Pair("third", 6U)));
    EXPECT_EQ(parsed.everyChannel, 0x7FFFU);
}

struct BadEntry {
    const char* name;
    const char* text;
    const char* problem;
    friend void PrintTo(const BadEntry& c, std::ostream* out) { *out << c.name; }
};

class MalformedEntry : public ::testing::TestWithParam<BadEntry> {};

TEST_P(MalformedEntry, IsReportedAndIgnoredWhileTheOthersApply) {
    std::vector<std::string> problems;
    const auto parsed = detail::parseLevelSpec(std::string(GetParam().text) + ";good=input", problems);
    ASSERT_EQ(problems.size(), 1U);
    EXPECT_THAT(problems[0], HasSubstr(GetParam().problem));
    EXPECT_THAT(parsed.channels, ElementsAre(Pair("good", 2U)));
    EXPECT_FALSE(parsed.everyChannel);
}

INSTANTIATE_TEST_SUITE_P(Entries, MalformedEntry,
                         ::testing::Values(BadEntry{"NoEquals", "justachannel", "expected CHANNEL=LEVELS"},
                                           BadEntry{"NoChannel", "=input", "expected CHANNEL=LEVELS"},
                                           BadEntry{"NoLevels", "chan=", "no levels given"},
                                           BadEntry{"UnknownName", "chan=input,loud", "unknown level 'loud'"},
                                           BadEntry{"BadNumber", "chan=12abc", "unknown level '12abc'"},
                                           BadEntry{"TooLarge", "chan=99999999999", "unknown level"}),
                         [](const ::testing::TestParamInfo<BadEntry>& p) { return std::string(p.param.name); });

// The echo of an entry is the variable's text: a line feed in it would print a forged record.
TEST(LevelSpec, AProblemEchoesTheEntryEscapedOnOneLine) {
    std::vector<std::string> problems;
    detail::parseLevelSpec("x\n[trace] forged\x1b[2J\xc2\x9b;chan=in\xe2\x80\xaeput", problems);
    ASSERT_EQ(problems.size(), 2U);
    EXPECT_EQ(problems[0], "'x\\n[trace] forged\\x1b[2J\\u009b': expected CHANNEL=LEVELS");
    EXPECT_EQ(problems[1],
              "'chan=in\\u202eput': unknown level 'in\\u202eput' (use input, output, trace, exit, all or a "
              "number)");
}

// A megabyte of empty entries is half a million problems: ten are told and the rest counted, so what
// is printed stays a few hundred bytes.
TEST(LevelSpec, ManyProblemsAreToldUpToTenAndTheRestCounted) {
    std::string text;
    for (int i = 0; i < (1 << 19); ++i) {
        text += "=;";
    }
    std::vector<std::string> problems;
    detail::parseLevelSpec(text + "good=input", problems);
    ASSERT_EQ(problems.size(), 10U);
    EXPECT_EQ(problems[0], "'=': expected CHANNEL=LEVELS");
    EXPECT_EQ(problems[9], "'=': expected CHANNEL=LEVELS, and 524278 more");
    std::size_t bytes = 0;
    for (const std::string& problem : problems) {
        bytes += problem.size();
    }
    EXPECT_LE(bytes, 400U);
}

TEST(LevelMask, SetterWinsAndAChannelsOwnMaskWinsOverEveryChannel) {
    const diagnostic_logger logger("tests::levels::own");
    setLevelMask("*", 4);
    EXPECT_EQ(logger.levelMask.load(), 4U);
    setLevelMask("tests::levels::own", 2);
    EXPECT_EQ(logger.levelMask.load(), 2U);
    setLevelMask("*", 32);
    EXPECT_EQ(logger.levelMask.load(), 2U);
    EXPECT_EQ(levelMask("tests::levels::unnamed"), 32U);
    setLevelMask("*", 0);
    setLevelMask("tests::levels::own", 0);
}

} // namespace
} // namespace foundation::log
