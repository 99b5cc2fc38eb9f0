#include <storage/sharedlib/Loaders.h>
#include <storage/sharedlib/SharedLibrary.h>

#include "../support/Fixtures.h"
#include "../support/Platform.h"
#if defined(KX_DIAGNOSE_CHAINS)
#include "../diagnose/DiagnosisCases.h"
#endif

#include <gtest/gtest.h>

#include <string>

namespace storage::sharedlib {
namespace {

using testkit::onWindows;
using testkit::TempDir;

// The path goes into the placeholders of the system's template, each once, and is never read
// for placeholders again; whatever the system appends (the stand-in: the linker's reason, which
// quotes the path) stays as it came.
std::string filled(const std::string& systemTemplate, const std::string& path) {
    std::string out;
    for (std::size_t at = 0; at < systemTemplate.size(); ++at) {
        if (systemTemplate.compare(at, 2, "%%") == 0) {
            out += "%%";
            ++at;
        } else if (systemTemplate.compare(at, 2, "%1") == 0 &&
                   (at + 2 == systemTemplate.size() || systemTemplate[at + 2] < '0' || systemTemplate[at + 2] > '9')) {
            out += path;
            ++at;
            const std::size_t close = systemTemplate.find('!', at + 2);
            if (at + 1 < systemTemplate.size() && systemTemplate[at + 1] == '!' && close != std::string::npos) {
                at = close;
            }
        } else {
            out += systemTemplate[at];
        }
    }
    return out;
}

std::size_t placeholdersIn(const std::string& systemTemplate) {
    const std::string marked = filled(systemTemplate, "\x01");
    std::size_t count = 0;
    for (const char c : marked) {
        count += c == '\x01' ? 1 : 0;
    }
    return count;
}

enum class FileIs { Missing, NotAnImage };

struct InsertCase {
    const char* name;
    std::string fileName;
    FileIs file;
    // The stand-in's reason after the file's path, when it can be told (short paths).
    const char* posixReason;
    friend void PrintTo(const InsertCase& c, std::ostream* out) { *out << c.name; }
};

std::string repeated(const std::string& piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) {
        out += piece;
    }
    return out;
}

constexpr const char* cannotOpen = ": cannot open shared object file: No such file or directory";
constexpr const char* tooShort = ": file too short";

const InsertCase insertCases[] = {
    {"PercentOneMissing", "a%1b%1c.so", FileIs::Missing, cannotOpen},
    {"PercentOneNotAnImage", "a%1b%1c.so", FileIs::NotAnImage, tooShort},
    {"FormattedInsertMissing", "%1!s!x!y%1!d!.so", FileIs::Missing, cannotOpen},
    {"FormattedInsertNotAnImage", "%1!s!x!y%1!d!.so", FileIs::NotAnImage, tooShort},
    {"EscapedPercentNotAnImage", "%%1%%%1.so", FileIs::NotAnImage, tooShort},
    {"BangsNotAnImage", "!a!b!%1!.so", FileIs::NotAnImage, tooShort},
    {"UnclosedFormatNotAnImage", "x%1!s.so", FileIs::NotAnImage, tooShort},
    {"NameOfInsertsMissing", repeated("%1", 120) + ".so", FileIs::Missing, cannotOpen},
    {"NameOfInsertsNotAnImage", repeated("%1", 120) + ".so", FileIs::NotAnImage, tooShort},
    {"MegabyteOfInserts", repeated("%1", 1U << 19), FileIs::Missing, nullptr},
};

class MessageInsert : public ::testing::TestWithParam<InsertCase> {
protected:
    TempDir dir;
};

TEST_P(MessageInsert, PathFillsOnlyTheSystemsPlaceholdersOnce) {
    const InsertCase& c = GetParam();
    std::filesystem::path file = dir.path() / std::filesystem::u8path(c.fileName);
    if (c.file == FileIs::NotAnImage) {
        file = dir.write(c.fileName, "hi\n");
    }
    const std::string path = file.u8string();
    ErrorCode error;
    SharedLibrary::load(testkit::pathOf(file), error);
    ASSERT_TRUE(error);

    const std::string systemTemplate = testkit::systemText(static_cast<std::uint32_t>(error.value()));
    const std::string head = filled(systemTemplate, path);
    const std::string& message = error.message();
    ASSERT_EQ(message.compare(0, head.size(), head), 0) << message.substr(0, 4096);
    const std::string appended = message.substr(head.size());
    if constexpr (onWindows) {
        EXPECT_EQ(appended, "");
    } else if (c.posixReason != nullptr) {
        EXPECT_EQ(appended, " (" + path + c.posixReason + ")");
    }
    RecordProperty("messageLength", std::to_string(message.size()));
    // The stand-in keeps at most 2 KB of the linker's reason; the system appends nothing.
    EXPECT_LE(message.size(), systemTemplate.size() + placeholdersIn(systemTemplate) * path.size() + 2048 + 3);
    if (c.file == FileIs::NotAnImage) {
        EXPECT_EQ(error.value(), 193);
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, MessageInsert, ::testing::ValuesIn(insertCases),
                         [](const ::testing::TestParamInfo<InsertCase>& p) { return std::string(p.param.name); });

bool holdsPlaceholder(const std::string& text) {
    for (std::size_t at = text.find('%'); at != std::string::npos; at = text.find('%', at + 1)) {
        if (at + 1 < text.size() && text[at + 1] >= '1' && text[at + 1] <= '9') {
            return true;
        }
    }
    return false;
}

// A DLL whose DllMain calls a function its dependency lacks: Wine binds the import to a stub, the
// stub's exception fails the load, and that status has no Win32 code, so the load fails with 317,
// whose template ("Message 0x%1 not found in file %2.") has inserts that are not the path. The
// stand-in refuses the PE image with 193, whose insert is.
TEST(MessageTemplate, AFailedLoadKeepsNoRawPlaceholder) {
#if defined(KX_DIAGNOSE_CHAINS)
    const Path file = testkit::pathOf(testkit::chainFile("lacking/lackname.dll"));
    ErrorCode error;
    SharedLibrary::load(file, error, restrictedSearchLoader());
    ASSERT_TRUE(error);
    const std::string& message = error.message();
    EXPECT_FALSE(holdsPlaceholder(message)) << error.toString();
    if (error.value() == 317) {
        EXPECT_EQ(message, "The system has no message text for the error.");
    } else if (error.value() == 193) {
        EXPECT_EQ(message.compare(0, file.utf8().size(), file.utf8()), 0) << error.toString();
    }
    if (testkit::underWine()) {
        EXPECT_EQ(error.value(), 317) << error.toString();
    }
#else
    GTEST_SKIP() << "no x86-64 MinGW compiler at configure time: the DLL chains are not built";
#endif
}

} // namespace
} // namespace storage::sharedlib
