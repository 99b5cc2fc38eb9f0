#include <storage/sharedlib/Loaders.h>
#include <storage/sharedlib/SharedLibrary.h>

#include "../support/Fixtures.h"
#include "RestrictedSearchSupport.h"

#include <kernel32/Kernel32.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace storage::sharedlib {
namespace {

using testkit::isMapped;
using testkit::pathOf;
using testkit::ScopedCurrentFolder;
using testkit::ScopedPathFront;
using testkit::TempDir;

class PlantedDependency : public ::testing::Test {
protected:
    void SetUp() override {
        dir.makeFolders("plugin");
        dir.makeFolders("current");
        dir.makeFolders("on-path");
        dir.makeFolders("elsewhere");
        plug = dir.copy(testkit::plugFixture(), "plugin/plug.dll");
        genuine = dir.copy(testkit::genuineDepFixture(), "plugin/dep.dll");
        inCurrent = dir.copy(testkit::plantedDepFixture(), "current/dep.dll");
        onPath = dir.copy(testkit::plantedDepFixture(), "on-path/dep.dll");
    }

    // Which dep.dll plug.dll got, and that nothing of it stays mapped afterwards: a dep.dll
    // still loaded would be reused by name on the next load, whatever the search.
    std::string dependencyThrough(const std::shared_ptr<DynamicLoader>& loader) const {
        ErrorCode error;
        SharedLibrary library = SharedLibrary::load(pathOf(plug), error, loader);
        if (error) {
            return "load failed: " + error.toString();
        }
        const std::string origin = library.findFunction<const char*()>("fixture_plug_dependency")();
        const bool markedPlanted = GetProcAddress(GetModuleHandleW(L"dep.dll"), "fixture_planted_marker") != nullptr;
        library.close();
        EXPECT_FALSE(isMapped(genuine) || isMapped(inCurrent) || isMapped(onPath));
        EXPECT_EQ(markedPlanted, origin == "planted");
        return origin;
    }

    TempDir dir;
    std::filesystem::path plug;
    std::filesystem::path genuine;
    std::filesystem::path inCurrent;
    std::filesystem::path onPath;
};

TEST_F(PlantedDependency, RestrictedLoaderTakesTheGenuineOneWherePlainSearchTakesTheCurrentFolders) {
    const ScopedPathFront path(dir.path() / "on-path");
    const ScopedCurrentFolder here(dir.path() / "current");
    EXPECT_EQ(dependencyThrough(restrictedSearchLoader()), "genuine");
    EXPECT_EQ(dependencyThrough(defaultLoader()), "planted");
}

TEST_F(PlantedDependency, RestrictedLoaderTakesTheGenuineOneWherePlainSearchTakesPaths) {
    const ScopedPathFront path(dir.path() / "on-path");
    const ScopedCurrentFolder here(dir.path() / "elsewhere");
    EXPECT_EQ(dependencyThrough(restrictedSearchLoader()), "genuine");
    EXPECT_EQ(dependencyThrough(defaultLoader()), "planted");
}

TEST(RestrictedSearchOnWindows, BareNameFoundOnlyOnPathIsNotLoaded) {
    const TempDir dir;
    const auto file = dir.copy(testkit::pluginFixture(), "kxsearch-path-only.dll");
    const ScopedPathFront path(dir.path());
    ErrorCode error;
    const SharedLibrary library = SharedLibrary::load(Path(u"kxsearch-path-only.dll"), error, restrictedSearchLoader());
    EXPECT_EQ(error.value(), 126) << error.toString();
    EXPECT_FALSE(isMapped(file));
    SharedLibrary planted = SharedLibrary::load(Path(u"kxsearch-path-only.dll"), defaultLoader());
    EXPECT_TRUE(isMapped(file));
    planted.close();
}

} // namespace
} // namespace storage::sharedlib
