#include <storage/sharedlib/ErrorCode.h>

#include <gtest/gtest.h>

#include <climits>
#include <type_traits>

namespace storage::sharedlib {
namespace {

static_assert(!std::is_convertible_v<ErrorCode, int>, "the truth test must not turn into an integer");
static_assert(std::is_constructible_v<bool, ErrorCode>, "a record must work in a condition");

TEST(ErrorCode, DefaultRecordReportsNoError) {
    const ErrorCode error;
    EXPECT_FALSE(error);
    EXPECT_EQ(error.value(), 0);
    EXPECT_EQ(error.message(), "");
    EXPECT_EQ(error.toString(), "0: ");
}

struct RecordCase {
    const char* name;
    int value;
    std::string message;
    bool isError;
    std::string text;
    friend void PrintTo(const RecordCase& c, std::ostream* out) { *out << c.name; }
};

std::string caseName(const ::testing::TestParamInfo<RecordCase>& info) { return info.param.name; }

class ErrorCodeCases : public ::testing::TestWithParam<RecordCase> {};

TEST_P(ErrorCodeCases, ValueAloneDecidesTruthAndTextIsValueColonMessage) {
    const RecordCase& c = GetParam();
    const ErrorCode error(c.value, c.message);
    EXPECT_EQ(static_cast<bool>(error), c.isError);
    EXPECT_EQ(error.value(), c.value);
    EXPECT_EQ(error.message(), c.message);
    EXPECT_EQ(error.toString(), c.text);
}

INSTANTIATE_TEST_SUITE_P(Records, ErrorCodeCases,
                         ::testing::Values(RecordCase{"ZeroWithMessage", 0, "leftover text", false, "0: leftover text"},
                                           RecordCase{"SystemError", 126, "The specified module could not be found.",
                                                      true, "126: The specified module could not be found."},
                                           RecordCase{"EmptyMessage", 5, "", true, "5: "},
                                           RecordCase{"Negative", -7, "negative", true, "-7: negative"},
                                           RecordCase{"Smallest", INT_MIN, "min", true, "-2147483648: min"},
                                           RecordCase{"Largest", INT_MAX, "max", true, "2147483647: max"},
                                           RecordCase{"TrailingLineBreak", 193, "ends in a line break\r\n", true,
                                                      "193: ends in a line break\r\n"},
                                           RecordCase{"Colons", 1, "a: b: c", true, "1: a: b: c"},
                                           RecordCase{"EmbeddedNul", 2, std::string("nul\0inside", 10), true,
                                                      std::string("2: nul\0inside", 13)}),
                         caseName);

TEST(ErrorCode, AssignReplacesBothFieldsAndTakesTheTextOver) {
    ErrorCode error(126, "old");
    error.assign(0, std::string(100, 'x'));
    EXPECT_FALSE(error) << "the new value alone decides the truth test";
    EXPECT_EQ(error.value(), 0);
    EXPECT_EQ(error.message(), std::string(100, 'x'));
    error.assign(127, std::string());
    EXPECT_EQ(error.toString(), "127: ");
    static_assert(noexcept(error.assign(1, std::string())), "a record is replaced with no chance to fail half way");
}

TEST(ErrorCode, SelfAssignmentKeepsBothFields) {
    ErrorCode error(42, "kept");
    ErrorCode& alias = error;
    error = alias;
    EXPECT_EQ(error.value(), 42);
    EXPECT_EQ(error.message(), "kept");
}

TEST(ErrorCode, MessageIsACopy) {
    const ErrorCode error(3, "original");
    std::string text = error.message();
    text = "changed";
    EXPECT_EQ(error.message(), "original");
}

TEST(ErrorCode, CopyAssignmentReplacesBothFieldsOfTheTarget) {
    ErrorCode target(9, "a much longer message than the one that replaces it");
    target = ErrorCode(0, "short");
    EXPECT_FALSE(target);
    EXPECT_EQ(target.value(), 0);
    EXPECT_EQ(target.message(), "short");
}

TEST(ErrorCode, CopiesShareNothing) {
    ErrorCode original(1, "one");
    const ErrorCode copy(original);
    original = ErrorCode(2, "two");
    EXPECT_EQ(copy.value(), 1);
    EXPECT_EQ(copy.message(), "one");
}

} // namespace
} // namespace storage::sharedlib
