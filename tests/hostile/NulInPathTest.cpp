// A path holding a NUL names no file: reading one would stop at the NUL and read another file, so
// what reads files without loading them refuses it as the loaders do (123, ERROR_INVALID_NAME).

#include <storage/sharedlib/Inspect.h>
#include <storage/sharedlib/SharedLibraryException.h>

#include "../support/Fixtures.h"
#include "../support/LoaderTexts.h"

#include <gtest/gtest.h>

#include <string>

namespace storage::sharedlib {
namespace {

using testkit::pathOf;
using testkit::TempDir;

// The file before the NUL is there to be read: a reader that stops at the NUL finds it.
Path beforeANul(const TempDir& dir, const std::string& file) {
    return Path(pathOf(dir.path() / file).text() + std::u16string(1, u'\0') + u".dll");
}

TEST(NulInPath, DiagnoseLoadRefusesItBeforeReadingAnyFile) {
    const TempDir dir;
    dir.write("decoy", "no image");
    for (const LoadSearch search : {LoadSearch::plain, LoadSearch::restricted}) {
        ErrorCode error;
        const LoadDiagnosis diagnosis = diagnoseLoad(beforeANul(dir, "decoy"), search, error);
        EXPECT_EQ(error.value(), testkit::invalidName) << error.toString() << "; " << diagnosis.text();
        EXPECT_EQ(diagnosis.filesRead, 0U);
    }
    DiagnoseOptions options;
    options.systemFolder = beforeANul(dir, "");
    ErrorCode folder;
    (void)diagnoseLoad(pathOf(dir.path() / "decoy"), options, folder);
    EXPECT_EQ(folder.value(), testkit::invalidName) << folder.toString();
}

TEST(NulInPath, InspectImageRefusesItBeforeReadingAnyFile) {
    const TempDir dir;
    dir.write("decoy", "no image");
    ErrorCode error;
    (void)inspectImage(beforeANul(dir, "decoy"), error);
    EXPECT_EQ(error.value(), testkit::invalidName) << error.toString();
    EXPECT_THROW((void)inspectImage(beforeANul(dir, "decoy")), SharedLibraryException);
}

} // namespace
} // namespace storage::sharedlib
