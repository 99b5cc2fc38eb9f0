#include "Kernel32TestSupport.h"

#include <ostream>
#include <thread>

namespace k32test {
namespace {

struct SystemText {
    DWORD code;
    const wchar_t* text;
};

std::ostream& operator<<(std::ostream& out, const SystemText& text) { return out << text.code; }

const SystemText kSystemTexts[] = {
    {ERROR_SUCCESS, L"The operation completed successfully.\r\n"},
    {ERROR_FILE_NOT_FOUND, L"The system cannot find the file specified.\r\n"},
    {ERROR_PATH_NOT_FOUND, L"The system cannot find the path specified.\r\n"},
    {ERROR_TOO_MANY_OPEN_FILES, L"The system cannot open the file.\r\n"},
    {ERROR_ACCESS_DENIED, L"Access is denied.\r\n"},
    {ERROR_INVALID_HANDLE, L"The handle is invalid.\r\n"},
    {ERROR_NOT_ENOUGH_MEMORY, L"Not enough memory resources are available to process this command.\r\n"},
    {ERROR_INVALID_PARAMETER, L"The parameter is incorrect.\r\n"},
    {ERROR_INSUFFICIENT_BUFFER, L"The data area passed to a system call is too small.\r\n"},
    {ERROR_INVALID_NAME, L"The filename, directory name, or volume label syntax is incorrect.\r\n"},
    {ERROR_MOD_NOT_FOUND, L"The specified module could not be found.\r\n"},
    {ERROR_PROC_NOT_FOUND, L"The specified procedure could not be found.\r\n"},
    {ERROR_BAD_PATHNAME, L"The specified path is invalid.\r\n"},
    {ERROR_BAD_EXE_FORMAT, L"%1 is not a valid Win32 application.\r\n"},
    {ERROR_FILENAME_EXCED_RANGE, L"The filename or extension is too long.\r\n"},
    {ERROR_DLL_INIT_FAILED, L"A dynamic link library (DLL) initialization routine failed.\r\n"},
};

class SystemTextTest : public testing::TestWithParam<SystemText> {};

TEST_P(SystemTextTest, IsWordedAsOnWindowsAndTerminated) {
    SetLastError(ERROR_SUCCESS);
    std::vector<wchar_t> buffer(512, L'#');
    DWORD length = FormatMessageW(kSystemFlags, nullptr, GetParam().code, 0, buffer.data(),
                                  static_cast<DWORD>(buffer.size()), nullptr);
    ASSERT_EQ(length, std::wcslen(GetParam().text));
    EXPECT_EQ(std::wstring(buffer.data(), length), GetParam().text);
    EXPECT_EQ(buffer[length], L'\0');
}

INSTANTIATE_TEST_SUITE_P(Kernel32, SystemTextTest, testing::ValuesIn(kSystemTexts));

class FormatMessageReasonTest : public testing::Test {
protected:
    void SetUp() override {
        missing_ = scratch_.path() + "/libnope.so";
        ASSERT_EQ(LoadLibraryW(widen(missing_).c_str()), nullptr);
        ASSERT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    }

    std::wstring expected() const {
        return L"The specified module could not be found. (" + widen(missing_) +
               L": cannot open shared object file: No such file or directory)\r\n";
    }

    ScratchDir scratch_;
    std::string missing_;
};

TEST_F(FormatMessageReasonTest, AppendsTheLinkersReasonToTheSameCode) {
    EXPECT_EQ(formatMessage(ERROR_MOD_NOT_FOUND), expected());
}

TEST_F(FormatMessageReasonTest, KeepsTheReasonToItsOwnCode) {
    EXPECT_EQ(formatMessage(ERROR_PROC_NOT_FOUND), L"The specified procedure could not be found.\r\n");
    EXPECT_EQ(formatMessage(ERROR_MOD_NOT_FOUND), expected());
}

TEST_F(FormatMessageReasonTest, SetLastErrorForgetsTheReason) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    EXPECT_EQ(formatMessage(ERROR_MOD_NOT_FOUND), L"The specified module could not be found.\r\n");
}

TEST_F(FormatMessageReasonTest, ANewFailureReplacesTheReason) {
    Module module(kFixtureOk);
    ASSERT_NE(module.get(), nullptr);
    EXPECT_EQ(GetProcAddress(module.get(), "k32_no_such_symbol"), nullptr);
    EXPECT_EQ(formatMessage(ERROR_MOD_NOT_FOUND), L"The specified module could not be found.\r\n");
    EXPECT_NE(formatMessage(ERROR_PROC_NOT_FOUND).find(L"k32_no_such_symbol"), std::wstring::npos);
}

TEST_F(FormatMessageReasonTest, TheReasonBelongsToTheThreadThatFailed) {
    std::wstring elsewhere;
    std::thread([&elsewhere] { elsewhere = formatMessage(ERROR_MOD_NOT_FOUND); }).join();
    EXPECT_EQ(elsewhere, L"The specified module could not be found.\r\n");
    EXPECT_EQ(formatMessage(ERROR_MOD_NOT_FOUND), expected());
}

// The NUL needs room too: a buffer of exactly the text's length is one too small.
TEST_F(FormatMessageReasonTest, TooSmallABufferFailsAndARetryStillGetsTheReason) {
    const std::wstring full = expected();
    std::vector<wchar_t> buffer(full.size() + 1, L'#');
    EXPECT_EQ(FormatMessageW(kSystemFlags, nullptr, ERROR_MOD_NOT_FOUND, 0, buffer.data(),
                             static_cast<DWORD>(full.size()), nullptr),
              0U);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);

    DWORD length = FormatMessageW(kSystemFlags, nullptr, ERROR_MOD_NOT_FOUND, 0, buffer.data(),
                                  static_cast<DWORD>(buffer.size()), nullptr);
    EXPECT_EQ(length, full.size());
    EXPECT_EQ(std::wstring(buffer.data()), full);
}

TEST(Kernel32FormatMessage, BufferBoundaryForAPlainText) {
    SetLastError(ERROR_SUCCESS);
    const std::wstring text = L"Access is denied.\r\n";
    std::vector<wchar_t> buffer(text.size() + 1, L'#');
    for (DWORD size : {DWORD{0}, DWORD{1}, static_cast<DWORD>(text.size())}) {
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(FormatMessageW(kSystemFlags, nullptr, ERROR_ACCESS_DENIED, 0, buffer.data(), size, nullptr), 0U)
            << size;
        EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER) << size;
    }
    EXPECT_EQ(FormatMessageW(kSystemFlags, nullptr, ERROR_ACCESS_DENIED, 0, buffer.data(),
                             static_cast<DWORD>(text.size() + 1), nullptr),
              text.size());
    EXPECT_EQ(std::wstring(buffer.data()), text);
}

TEST(Kernel32FormatMessage, CodeWithoutTextFailsWithMessageNotFound) {
    for (DWORD code : {DWORD{1}, DWORD{7}, DWORD{0xFFFF}, DWORD{0xFFFFFFFFU}}) {
        SetLastError(ERROR_SUCCESS);
        wchar_t buffer[256] = {};
        EXPECT_EQ(FormatMessageW(kSystemFlags, nullptr, code, 0, buffer, 256, nullptr), 0U) << code;
        EXPECT_EQ(GetLastError(), ERROR_MR_MID_NOT_FOUND) << code;
    }
}

TEST(Kernel32FormatMessage, OtherFlagsAndANullBufferAreInvalidParameters) {
    constexpr DWORD kAllocateBuffer = 0x00000100;
    constexpr DWORD kFromString = 0x00000400;
    wchar_t buffer[256] = {};
    for (DWORD flags : {DWORD{0}, FORMAT_MESSAGE_FROM_SYSTEM, kSystemFlags | kAllocateBuffer,
                        kSystemFlags | kFromString, kSystemFlags | 0x50U}) {
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(FormatMessageW(flags, nullptr, ERROR_ACCESS_DENIED, 0, buffer, 256, nullptr), 0U) << flags;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << flags;
    }
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(FormatMessageW(kSystemFlags, nullptr, ERROR_ACCESS_DENIED, 0, nullptr, 256, nullptr), 0U);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(Kernel32FormatMessage, SuccessLeavesTheLastErrorAlone) {
    SetLastError(4242);
    EXPECT_EQ(formatMessage(ERROR_ACCESS_DENIED), L"Access is denied.\r\n");
    EXPECT_EQ(GetLastError(), 4242U);
}

TEST(Kernel32FormatMessage, ReasonOutsideAsciiIsDecoded) {
    ScratchDir scratch;
    std::filesystem::create_directory(scratch.path() + "/\xC3\xA9t\xC3\xA9-\xE2\x82\xAC-\xF0\x9F\x98\x80");
    std::wstring path = widen(scratch.path()) + L"/\u00E9t\u00E9-\u20AC-\U0001F600/libnope.so";
    EXPECT_EQ(LoadLibraryW(path.c_str()), nullptr);
    ASSERT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    EXPECT_EQ(formatMessage(ERROR_MOD_NOT_FOUND),
              L"The specified module could not be found. (" + path +
                  L": cannot open shared object file: No such file or directory)\r\n");
}

// The dependency's name comes from the file as raw bytes, so it need not be UTF-8 at all.
// The reason is written as a record writes a value, so bytes that are no UTF-8 keep their values.
TEST(Kernel32FormatMessage, InvalidBytesInTheReasonAreWrittenAsHexEscapes) {
    std::string image = readFile(kFixtureMissingDependency);
    const std::string name("libk32_absent_dependency.so\0", 28);
    std::size_t at = image.find(name);
    ASSERT_NE(at, std::string::npos);
    for (; at != std::string::npos; at = image.find(name, at + 1)) {
        image.replace(at + 7, 6, "\xFF\xE2\x82\xC3\xA9Z");
    }
    ScratchDir scratch;
    std::string patched = scratch.write("libpatched.so", image);

    EXPECT_EQ(LoadLibraryW(widen(patched).c_str()), nullptr);
    ASSERT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    EXPECT_NE(formatMessage(ERROR_MOD_NOT_FOUND).find(L"(\"libk32_\\xff\\xe2\\x82\u00E9Z_dependency.so: cannot open"),
              std::wstring::npos)
        << testing::PrintToString(formatMessage(ERROR_MOD_NOT_FOUND));
}

// A reason longer than what is kept loses its middle, never the file name nor the verdict.
TEST(Kernel32FormatMessage, LongReasonKeepsItsBeginningAndEnd) {
    ScratchDir scratch;
    std::wstring path = widen(scratch.path()) + L"/";
    for (int i = 0; i < 15; ++i) {
        path += std::wstring(200, static_cast<wchar_t>(L'a' + i)) + L"/";
    }
    path += L"libnope.so";
    EXPECT_EQ(LoadLibraryW(path.c_str()), nullptr);
    ASSERT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    std::wstring text = formatMessage(ERROR_MOD_NOT_FOUND);
    EXPECT_EQ(text.rfind(L"The specified module could not be found. (" + widen(scratch.path()) + L"/aaaa", 0), 0U);
    const std::wstring ending = L"/libnope.so: cannot open shared object file: No such file or directory)\r\n";
    ASSERT_GE(text.size(), ending.size());
    EXPECT_EQ(text.substr(text.size() - ending.size()), ending);
    EXPECT_NE(text.find(L" ... "), std::wstring::npos);
}

} // namespace
} // namespace k32test
