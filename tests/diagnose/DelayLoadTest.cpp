// A DLL built with a dlltool delay library, its delay-import directory filled as Microsoft's linker
// fills it: its delay-loaded imports read as such, and the DLL they come from, which is not there,
// stands in no load's way (the system loads it at the first call, not with the library).

#include "DiagnosisCases.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace storage::sharedlib::testkit {
namespace {

class DelayLoad : public ::testing::Test {
protected:
    void SetUp() override {
        if (!KX_DIAGNOSE_DELAY) {
            GTEST_SKIP() << "no delay-load fixture: the build found no Python 3 to fill its directory";
        }
    }

    static std::filesystem::path fixture() { return chainFile("delay/delayed.dll"); }
};

TEST_F(DelayLoad, InspectImageListsTheDelayLoadedImportsMarked) {
    const ImageInfo info = inspectImage(pathOf(fixture()));
    const auto lazy = std::find_if(info.dependencies.begin(), info.dependencies.end(),
                                   [](const ImageDependency& d) { return d.dllName == "lazy.dll"; });
    ASSERT_NE(lazy, info.dependencies.end());
    EXPECT_TRUE(lazy->delayLoaded);
    ASSERT_EQ(lazy->functions.size(), 2u);
    EXPECT_EQ(lazy->functions[0].name, "lazy_f");
    EXPECT_EQ(lazy->functions[1].name, "lazy_g");
    EXPECT_FALSE(lazy->functions[0].byOrdinal);
    // The delay helper's own imports are ordinary ones.
    for (const ImageDependency& d : info.dependencies) {
        EXPECT_EQ(d.delayLoaded, d.dllName == "lazy.dll") << d.dllName;
    }
}

TEST_F(DelayLoad, TheDiagnosisNeitherWalksNorBlamesADelayLoadedDll) {
    const LoadDiagnosis diagnosis = diagnoseLoad(pathOf(fixture()), LoadSearch::restricted);
    for (const DependencyNode& node : diagnosis.tree) {
        EXPECT_NE(node.name, "lazy.dll") << diagnosis.text();
    }
    EXPECT_EQ(std::find(diagnosis.chain.begin(), diagnosis.chain.end(), "lazy.dll"), diagnosis.chain.end())
        << diagnosis.text();
}

} // namespace
} // namespace storage::sharedlib::testkit
