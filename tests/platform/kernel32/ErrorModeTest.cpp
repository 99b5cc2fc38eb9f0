#include "Kernel32TestSupport.h"

#include <thread>

namespace k32test {
namespace {

constexpr DWORD kQuiet = SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX;

class ThreadErrorMode : public testing::Test {
protected:
    void SetUp() override { original_ = GetThreadErrorMode(); }
    void TearDown() override { SetThreadErrorMode(original_, nullptr); }

private:
    DWORD original_ = 0;
};

TEST_F(ThreadErrorMode, SetReturnsThePreviousModeAndGetTheNewOne) {
    ASSERT_NE(SetThreadErrorMode(SEM_NOGPFAULTERRORBOX, nullptr), 0);
    DWORD previous = 0;
    ASSERT_NE(SetThreadErrorMode(kQuiet, &previous), 0);
    EXPECT_EQ(previous, SEM_NOGPFAULTERRORBOX);
    EXPECT_EQ(GetThreadErrorMode(), kQuiet);
}

TEST_F(ThreadErrorMode, UnknownModeIsAnInvalidParameterAndChangesNothing) {
    ASSERT_NE(SetThreadErrorMode(kQuiet, nullptr), 0);
    DWORD previous = 12345;
    EXPECT_EQ(SetThreadErrorMode(SEM_FAILCRITICALERRORS | 0x0004, &previous), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(previous, 12345U);
    EXPECT_EQ(GetThreadErrorMode(), kQuiet);
}

TEST_F(ThreadErrorMode, BelongsToTheThreadAlone) {
    ASSERT_NE(SetThreadErrorMode(kQuiet, nullptr), 0);
    DWORD other = 1;
    std::thread([&other] { other = GetThreadErrorMode(); }).join();
    EXPECT_EQ(other, 0U);
    EXPECT_EQ(GetThreadErrorMode(), kQuiet);
}

} // namespace
} // namespace k32test
