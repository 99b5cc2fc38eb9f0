#include <foundation/log/DiagnosticLogger.h>

#include <gtest/gtest.h>

#include <vector>

namespace foundation::log {
namespace {

struct Announced {
    const char* name;
    const char* variable;
    const char* line;
    friend void PrintTo(const Announced& c, std::ostream* out) { *out << c.name; }
};

class EnabledLevels : public ::testing::TestWithParam<Announced> {};

TEST_P(EnabledLevels, SaysWhatTheVariableEnablesInItsOwnSpelling) {
    std::vector<std::string> problems;
    EXPECT_EQ(detail::enabledLevels(detail::parseLevelSpec(GetParam().variable, problems)), GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(
    Variables, EnabledLevels,
    ::testing::Values(
        Announced{"Names", "storage::sharedlib::windows::DynamicLoaderImpl=input,output,trace",
                  "KX_LOG_LEVELS: enabling storage::sharedlib::windows::DynamicLoaderImpl=input,output,trace (records "
                  "go to standard error)"},
        Announced{"NumberReadAsNames", "a=0x26",
                  "KX_LOG_LEVELS: enabling a=input,output,trace (records go to standard error)"},
        Announced{"BitsWithoutAName", "a=0x103",
                  "KX_LOG_LEVELS: enabling a=input,0x101 (records go to standard error)"},
        Announced{"EveryChannelLast", "*=all;b=exit;a=2",
                  "KX_LOG_LEVELS: enabling a=input;b=exit;*=all (records go to standard error)"},
        Announced{"NoneLeftOut", "a=none;b=output", "KX_LOG_LEVELS: enabling b=output (records go to standard error)"},
        // A line feed or an escape sequence in a channel name must not start a line of its own.
        Announced{"ControlsInAName", "a\n[trace] forged\x1b[2J=input",
                  "KX_LOG_LEVELS: enabling a\\n[trace] forged\\x1b[2J=input (records go to standard error)"},
        Announced{"NothingEnabled", "a=none;*=0", ""}, Announced{"Malformed", "nonsense", ""}),
    [](const ::testing::TestParamInfo<Announced>& p) { return std::string(p.param.name); });

} // namespace
} // namespace foundation::log
