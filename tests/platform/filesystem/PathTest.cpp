#include <fl/filesystem/Path.h>

#include "../../support/Platform.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace fl::filesystem {
namespace {

TEST(Path, Utf8TextBecomesUtf16AndBack) {
    const path p = path::fromUtf8("/opt/Bibliothèk-€-😀/lib.so");
    EXPECT_EQ(p.text(), u"/opt/Bibliothèk-€-😀/lib.so");
    EXPECT_EQ(p.utf8(), "/opt/Bibliothèk-€-😀/lib.so");
    EXPECT_EQ(p.u16string(), p.text());
}

TEST(Path, CopyKeepsTextAndFormat) {
    const path original(u"C:\\Program Files\\app.dll", path_format::native);
    const path copy(original); // NOLINT(performance-unnecessary-copy-initialization)
    EXPECT_EQ(copy.text(), original.text());
    EXPECT_EQ(copy.format(), path_format::native);
    EXPECT_NE(&copy.text(), &original.text());
}

struct BadUtf8 {
    const char* name;
    std::string bytes;
    friend void PrintTo(const BadUtf8& c, std::ostream* out) { *out << c.name; }
};

class InvalidUtf8 : public ::testing::TestWithParam<BadUtf8> {};

TEST_P(InvalidUtf8, IsRejectedRatherThanGuessed) {
    EXPECT_THROW(path::fromUtf8(GetParam().bytes), std::invalid_argument);
    EXPECT_EQ(detail::utf8ToUtf16(GetParam().bytes, detail::InvalidUtf8::replace).find(u'\uFFFD'), 1U);
}

INSTANTIATE_TEST_SUITE_P(Sequences, InvalidUtf8,
                         ::testing::Values(BadUtf8{"LoneContinuation", "a\x80z"}, BadUtf8{"Truncated", "a\xE2\x82"},
                                           BadUtf8{"Overlong", "a\xC0\xAFz"},
                                           BadUtf8{"EncodedSurrogate", "a\xED\xA0\x80z"},
                                           BadUtf8{"BeyondUnicode", "a\xF4\x90\x80\x80z"},
                                           BadUtf8{"InvalidLead", "a\xFFz"}),
                         [](const ::testing::TestParamInfo<BadUtf8>& p) { return std::string(p.param.name); });

TEST(Path, LoneSurrogateReadsAsReplacementCharacter) {
    std::u16string text = u"lib?.so";
    text[3] = static_cast<char16_t>(0xD800);
    EXPECT_EQ(path(text).utf8(), "lib\uFFFD.so");
}

TEST(Path, PlatformTextKeepsEveryUnitAndComesBackUnchanged) {
    std::u16string text = u"/a/😀/b?";
    text.back() = static_cast<char16_t>(0xDC00);
    const std::wstring wide = detail::to_filesystem(text);
    if constexpr (sizeof(wchar_t) == sizeof(char16_t)) {
        EXPECT_EQ(wide.size(), text.size());
    } else {
        // A pair becomes one code point; the lone surrogate stays a surrogate, which no file name holds.
        EXPECT_EQ(wide, std::wstring(L"/a/\U0001F600/b") + static_cast<wchar_t>(0xDC00));
    }
    EXPECT_EQ(detail::from_filesystem(wide), text);
}

TEST(Path, WideTextBecomesUtf8WithReplacementsForWhatIsNoScalarValue) {
    EXPECT_EQ(detail::wideToUtf8(detail::to_filesystem(u"Bibliothèk-€-😀")), "Bibliothèk-€-😀");
    std::wstring wide = L"a?b";
    wide[1] = static_cast<wchar_t>(0xDC00);
    EXPECT_EQ(detail::wideToUtf8(wide), "a\uFFFDb");
}

TEST(Path, AccessFormLeavesPosixTextAlone) {
    if constexpr (storage::sharedlib::testkit::onWindows) {
        GTEST_SKIP() << "the Windows access form has tests of its own";
    }
    EXPECT_EQ(detail::make_access_form(L"relative/dir/lib.so"), L"relative/dir/lib.so");
    EXPECT_EQ(detail::make_access_form(L"/abs/lib.so"), L"/abs/lib.so");
}

struct AccessCase {
    const char* name;
    std::wstring native;
    std::wstring access;
    friend void PrintTo(const AccessCase& c, std::ostream* out) { *out << c.name; }
};

class WindowsAccessForm : public ::testing::TestWithParam<AccessCase> {};

TEST_P(WindowsAccessForm, UsesBackslashesAndTheLongFormOnlyWhereTheClassicOneCannotReach) {
    if constexpr (!storage::sharedlib::testkit::onWindows) {
        GTEST_SKIP() << "off Windows the text is handed over unchanged";
    }
    EXPECT_EQ(detail::make_access_form(GetParam().native), GetParam().access);
    // The form for a text the caller is done with rewrites it in place, to the same result.
    EXPECT_EQ(detail::make_access_form(std::wstring(GetParam().native)), GetParam().access);
}

// 250 characters of folders: with "C:\" and a file name, past the classic limit of 260
// (which counts the terminating NUL, so the classic form takes at most 259 characters).
const std::wstring deep = std::wstring(120, L'a') + L"\\" + std::wstring(129, L'b');

INSTANTIATE_TEST_SUITE_P(
    Paths, WindowsAccessForm,
    ::testing::Values(
        AccessCase{"ForwardSlashes", L"C:/Program Files/app/lib.dll", L"C:\\Program Files\\app\\lib.dll"},
        AccessCase{"RelativeStaysRelative", L"plugins/../lib.dll", L"plugins\\..\\lib.dll"},
        AccessCase{"LongRelativeStaysRelative", L"./" + deep + L"/library.dll", L".\\" + deep + L"\\library.dll"},
        AccessCase{"DriveRelativeStaysAsItIs", L"C:" + deep + L"\\library.dll", L"C:" + deep + L"\\library.dll"},
        AccessCase{"RootRelativeStaysAsItIs", L"\\" + deep + L"\\library.dll", L"\\" + deep + L"\\library.dll"},
        AccessCase{"ShortAbsoluteKeepsItsDots", L"C:\\a\\.\\b\\..\\lib.dll", L"C:\\a\\.\\b\\..\\lib.dll"},
        AccessCase{"JustBelowTheLimit", L"C:\\" + std::wstring(250, L'x') + L"\\l.dll",
                   L"C:\\" + std::wstring(250, L'x') + L"\\l.dll"},
        AccessCase{"AtTheLimit", L"C:\\" + std::wstring(251, L'x') + L"\\l.dll",
                   L"\\\\?\\C:\\" + std::wstring(251, L'x') + L"\\l.dll"},
        AccessCase{"LongAbsolute", L"D:\\" + deep + L"\\lib.dll", L"\\\\?\\D:\\" + deep + L"\\lib.dll"},
        AccessCase{"LongAbsoluteWithSlashes", L"c:/" + deep + L"/lib.dll", L"\\\\?\\c:\\" + deep + L"\\lib.dll"},
        AccessCase{"LongWithDotSegments", L"C:\\x\\.\\" + deep + L"\\y\\..\\.\\lib.dll",
                   L"\\\\?\\C:\\x\\" + deep + L"\\lib.dll"},
        AccessCase{"DotDotNeverClimbsAboveTheDrive", L"C:\\..\\..\\" + deep + L"\\lib.dll",
                   L"\\\\?\\C:\\" + deep + L"\\lib.dll"},
        AccessCase{"RepeatedSeparatorsCollapse", L"C:\\\\" + deep + L"//\\lib.dll",
                   L"\\\\?\\C:\\" + deep + L"\\lib.dll"},
        AccessCase{"TrailingDotsAndBlanksGo", L"C:\\dir.\\" + deep + L"\\lib.dll. .",
                   L"\\\\?\\C:\\dir\\" + deep + L"\\lib.dll"},
        AccessCase{"ThreeDotsIsAName", L"C:\\...\\" + deep + L"\\lib.dll", L"\\\\?\\C:\\...\\" + deep + L"\\lib.dll"},
        AccessCase{"LongUnc", L"\\\\server\\share\\" + deep + L"\\lib.dll",
                   L"\\\\?\\UNC\\server\\share\\" + deep + L"\\lib.dll"},
        AccessCase{"LongUncWithSlashes", L"//server/share/" + deep + L"/lib.dll",
                   L"\\\\?\\UNC\\server\\share\\" + deep + L"\\lib.dll"},
        AccessCase{"DotDotNeverClimbsAboveTheShare", L"\\\\server\\share\\..\\" + deep + L"\\lib.dll",
                   L"\\\\?\\UNC\\server\\share\\" + deep + L"\\lib.dll"},
        AccessCase{"ShortUnc", L"//server/share/lib.dll", L"\\\\server\\share\\lib.dll"},
        AccessCase{"LongFormStaysAsItIs", L"\\\\?\\C:\\" + deep + L"\\.\\lib.dll",
                   L"\\\\?\\C:\\" + deep + L"\\.\\lib.dll"},
        AccessCase{"DeviceFormStaysAsItIs", L"\\\\.\\C:\\" + deep + L"\\lib.dll",
                   L"\\\\.\\C:\\" + deep + L"\\lib.dll"}),
    [](const ::testing::TestParamInfo<AccessCase>& p) { return std::string(p.param.name); });

} // namespace
} // namespace fl::filesystem
