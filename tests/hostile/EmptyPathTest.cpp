// An empty path names no file: the diagnosis refuses it (87, as the stand-in's loaders do; Wine's
// LoadLibraryW gives 126) rather than diagnosing a file with no name ("the tree also has 1 more:
// does not exist").

#include <storage/sharedlib/Inspect.h>
#include <storage/sharedlib/SharedLibraryException.h>

#include <gtest/gtest.h>

namespace storage::sharedlib {
namespace {

constexpr int invalidParameter = 87;

TEST(EmptyPath, DiagnoseLoadRefusesItBeforeReadingAnyFile) {
    for (const LoadSearch search : {LoadSearch::plain, LoadSearch::restricted}) {
        ErrorCode error;
        const LoadDiagnosis diagnosis = diagnoseLoad(Path(), search, error);
        EXPECT_EQ(error.value(), invalidParameter) << error.toString() << "; " << diagnosis.text();
        EXPECT_EQ(diagnosis.filesRead, 0U);
        EXPECT_TRUE(diagnosis.faults.empty()) << diagnosis.text();
        EXPECT_THROW((void)diagnoseLoad(Path(), search), SharedLibraryException);
    }
}

} // namespace
} // namespace storage::sharedlib
