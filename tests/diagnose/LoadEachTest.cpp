// loadEach where it cannot run, and where the library is this system's own but no PE image.

#include "DiagnosisCases.h"

#include "../support/Platform.h"

#include <storage/sharedlib/LoadEach.h>
#include <storage/sharedlib/SharedLibraryException.h>

#include <gtest/gtest.h>

namespace storage::sharedlib::testkit {
namespace {

// Its DLLs were looked for in a folder that is not this system's: none of them is run.
TEST(LoadEach, RefusesATreeCheckedAgainstAnotherSystemsFolder) {
    DiagnoseOptions options;
    options.search = LoadSearch::restricted;
    options.systemFolder = pathOf(chainFolder());
    const LoadDiagnosis diagnosis = diagnoseLoad(pathOf(chainFile("complete/root.dll")), options);
    ASSERT_EQ(diagnosis.systemFolderFrom, LoadDiagnosis::SystemFolderFrom::caller);
    ErrorCode error;
    const LoadEachResult result = loadEach(diagnosis, LoadSearch::restricted, error);
    EXPECT_EQ(error.value(), 50) << error.toString();
    EXPECT_TRUE(result.tried.empty());
    EXPECT_THROW((void)loadEach(diagnosis, LoadSearch::restricted), SharedLibraryException);
}

TEST(LoadEach, LoadsALibraryThatIsNoPeImageByItselfAndUnloadsIt) {
    if (onWindows) {
        GTEST_SKIP() << "every library here is a PE image";
    }
    const LoadDiagnosis diagnosis = diagnoseLoad(pathOf(pluginFixture()), LoadSearch::plain);
    ASSERT_EQ(diagnosis.kind, Kind::notPeImage) << diagnosis.text();
    const LoadEachResult result = loadEach(diagnosis, LoadSearch::plain);
    EXPECT_FALSE(result.failed) << result.text(diagnosis);
    EXPECT_EQ(result.tried, std::vector<std::size_t>{0});
    EXPECT_FALSE(isMapped(pluginFixture()));
}

// A name no load can take (off Windows a file's name need not be UTF-8) is that DLL's failure,
// not an exception out of the error form.
TEST(LoadEach, SaysANameNoLoadCanTakeAsThatDllsFailure) {
    LoadDiagnosis diagnosis;
    DependencyNode node;
    node.name = "\xff.dll";
    node.file = "/kx-nowhere/\xff.dll";
    diagnosis.tree.push_back(node);
    ErrorCode error;
    LoadEachResult result;
    ASSERT_NO_THROW(result = loadEach(diagnosis, LoadSearch::plain, error));
    EXPECT_FALSE(error) << error.toString();
    EXPECT_TRUE(result.failed);
    EXPECT_EQ(result.failure.value(), 123) << result.failure.toString();
}

} // namespace
} // namespace storage::sharedlib::testkit
