#include <storage/sharedlib/Loaders.h>
#include <storage/sharedlib/SharedLibrary.h>

#include "../support/Fixtures.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace storage::sharedlib {
namespace {

using testkit::isMapped;
using testkit::plantedFixture;

// The dynamic linker reads LD_LIBRARY_PATH once, at start, so ctest sets it for this program.
bool plantedFolderIsOnTheLibraryPath() {
    const char* value = std::getenv("LD_LIBRARY_PATH");
    return value != nullptr && std::string(value).find(plantedFixture().parent_path().string()) != std::string::npos;
}

TEST(RestrictedSearchOnPosix, LibraryPlantedOnLdLibraryPathIsNotFoundByItsBareName) {
    if (!plantedFolderIsOnTheLibraryPath()) {
        GTEST_SKIP() << "LD_LIBRARY_PATH does not name " << plantedFixture().parent_path();
    }
    const Path name = Path::fromUtf8(plantedFixture().filename().string());
    // The hazard: the plain loader's bare name goes to the dynamic linker's search.
    SharedLibrary planted = SharedLibrary::load(name, defaultLoader());
    EXPECT_TRUE(isMapped(plantedFixture()));
    planted.close();
    ASSERT_FALSE(isMapped(plantedFixture()));

    ErrorCode error;
    const SharedLibrary library = SharedLibrary::load(name, error, restrictedSearchLoader());
    EXPECT_EQ(error.value(), 126) << error.toString();
    EXPECT_FALSE(isMapped(plantedFixture()));
}

} // namespace
} // namespace storage::sharedlib
