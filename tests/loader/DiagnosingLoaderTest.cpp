// diagnosingLoader() over the library's own loaders: the load's records are what the loader alone
// writes, and a diagnosis that cannot be made leaves the exception as it was (the rules each loader's
// diagnosis follows: tests/diagnose/CarriedDiagnosisTest.cpp).

#include <storage/sharedlib/Inspect.h>
#include <storage/sharedlib/Loaders.h>
#include <storage/sharedlib/SharedLibrary.h>
#include <storage/sharedlib/SharedLibraryException.h>

#include "../support/CapturingSink.h"
#include "../support/LoaderTexts.h"
#include "../support/ThrownLoad.h"

#include <foundation/log/DiagnosticLogger.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace storage::sharedlib {
namespace {

using testkit::throwingLoad;

// The restricted rules refuse a relative path as the restricted loader does, so there is no
// diagnosis to carry: the exception is the loader's alone.
TEST(DiagnosingLoader, ADiagnosisThatCannotBeMadeLeavesTheExceptionAsItWas) {
    const Path path = Path::fromUtf8("plugins/kx-absent-carried-plugin.dll");
    ErrorCode bare;
    SharedLibrary::load(path, bare, restrictedSearchLoader());
    ASSERT_EQ(bare.value(), testkit::badPathname);
    ErrorCode unknown;
    diagnoseLoad(path, LoadSearch::restricted, unknown);
    ASSERT_EQ(unknown.value(), testkit::badPathname);
    const testkit::ThrownLoad thrown = throwingLoad(path, diagnosingLoader(restrictedSearchLoader()));
    EXPECT_EQ(thrown.error.toString(), bare.toString());
    EXPECT_FALSE(thrown.diagnosis);
}

// The diagnosis reads files and calls no loader: a failed load writes the records the loader alone
// writes, on every channel.
TEST(DiagnosingLoader, AFailedLoadIsTracedAsThroughTheLoaderAlone) {
    namespace levels = foundation::log::levels;
    const testkit::CapturingSink sink{dynamicLoaderImplChannel};
    // Each sink sees every channel's records: these only switch the other loaders' channels on.
    std::vector<std::unique_ptr<testkit::CapturingSink>> others;
    for (const char* channel : {restrictedSearchChannel, searchFlagsChannel, signedOnlyChannel}) {
        others.push_back(std::make_unique<testkit::CapturingSink>(channel));
        others.back()->setMask(levels::input | levels::output | levels::trace);
    }
    sink.setMask(levels::input | levels::output | levels::trace);
    const Path path = Path::fromUtf8("kx-absent-traced-plugin.dll");
    throwingLoad(path, defaultLoader());
    const std::vector<testkit::CapturedRecord> alone = sink.records();
    sink.clear();
    const testkit::ThrownLoad thrown = throwingLoad(path, diagnosingLoader(defaultLoader()));
    ASSERT_TRUE(thrown.diagnosis);
    EXPECT_EQ(sink.records(), alone);
    EXPECT_EQ(alone.size(), 4U);
}

} // namespace
} // namespace storage::sharedlib
