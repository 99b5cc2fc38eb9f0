#include <storage/sharedlib/Loaders.h>
#include <storage/sharedlib/SharedLibrary.h>

#include "../support/CapturingSink.h"
#include "../support/Fixtures.h"
#include "../support/LoaderTexts.h"
#include "../support/Platform.h"

#include <foundation/log/DiagnosticLogger.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

namespace storage::sharedlib {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testkit::pathOf;
using testkit::pluginFixture;
using testkit::pointerText;
using testkit::TempDir;

namespace levels = foundation::log::levels;

constexpr int notSupported = testkit::notSupported;
constexpr int fileNotFound = 2;

ErrorCode failedLoad(const Path& path, const std::shared_ptr<DynamicLoader>& loader = signedOnlyLoader()) {
    ErrorCode error;
    const SharedLibrary library = SharedLibrary::load(path, error, loader);
    return error;
}

// A search would pick the file after the check: only a path that names one file is taken.
TEST(SignedOnlyLoader, TakesOnlyAbsolutePathsAndRefusesTheRestBeforeAnySystemCall) {
    for (const char* path : {"plugins/plug.dll", "..\\plug.dll", "C:plug.dll", "plug.dll"}) {
        const ErrorCode error = failedLoad(Path::fromUtf8(path));
        EXPECT_EQ(error.value(), testkit::badPathname) << path;
        EXPECT_THAT(error.message(), HasSubstr("takes only absolute paths")) << path;
    }
}

TEST(SignedOnlyLoader, RefusesAPathWithANulAsThePlainLoaderDoes) {
    const std::u16string text = pathOf(pluginFixture()).text() + u'\0' + u"tail";
    EXPECT_EQ(failedLoad(Path(text)).value(), testkit::invalidName);
}

TEST(SignedOnlyLoader, AFileThatIsNotThereCannotBeCheckedAndSaysWhich) {
    const TempDir folder;
    const Path missing = pathOf(folder.path() / "missing.dll");
    const ErrorCode error = failedLoad(missing);
    EXPECT_EQ(error.value(), fileNotFound);
    EXPECT_THAT(error.message(), HasSubstr(missing.utf8()));
    EXPECT_THAT(error.message(), HasSubstr("cannot be opened to check its signature"));
}

TEST(SignedOnlyLoader, TheFactoryTakesThumbprintsInAnyCaseWithSeparatorsAndRefusesAnythingElse) {
    SignaturePolicy written;
    written.thumbprints = {"5c:24:9a:a1:4b:04:71:95:3e:95:67:0b:ee:3e:14:f7:55:31:dd:ab",
                           "5C249AA1 4B047195 3E95670B EE3E14F7 5531DDAB"};
    EXPECT_NE(signedOnlyLoader(written), nullptr);
    for (const char* bad : {"", "5C249AA14B0471953E95670BEE3E14F75531DDA", "5C249AA14B0471953E95670BEE3E14F75531DDABAB",
                            "5C249AA14B0471953E95670BEE3E14F75531DDAG"}) {
        SignaturePolicy policy;
        policy.thumbprints = {bad};
        EXPECT_THROW(signedOnlyLoader(policy), std::invalid_argument) << bad;
    }
}

TEST(SignedOnlyLoader, IsTracedOnItsOwnChannelLikeTheOtherLoaders) {
    const std::string channel = signedOnlyChannel;
    testkit::CapturingSink sink{channel};
    sink.setMask(levels::input | levels::output | levels::trace);
    const ErrorCode error = failedLoad(Path::fromUtf8("plug.dll"));
    sink.setMask(0);
    ASSERT_TRUE(error);
    const std::string signature =
        "void *__cdecl storage::sharedlib::windows::SignedOnlyLoaderImpl::load(const class "
        "fl::filesystem::basic_path<wchar_t,char16_t,struct fl::filesystem::detail::path_traits<wchar_t,char16_t> > "
        "&,class storage::sharedlib::ErrorCode &) const";
    const auto at = [&](std::uint32_t level, int indent, std::string text) {
        return testkit::CapturedRecord{static_cast<int>(level), channel, indent, std::move(text)};
    };
    EXPECT_THAT(sink.records(),
                ElementsAre(at(levels::trace, 0, signature), at(levels::input, 1, " libraryPath=plug.dll"),
                            at(levels::output, 1, " error=true handle=" + pointerText(nullptr)),
                            at(levels::traceExit, 0, signature)));
}

// The stand-in's WinVerifyTrust verifies nothing: no file can pass, and none is mapped.
TEST(SignedOnlyLoaderPosix, WithoutAuthenticodeEveryLoadFailsWithNotSupportedSayingSo) {
    if (testkit::onWindows) {
        GTEST_SKIP() << "Windows has Authenticode";
    }
    SignaturePolicy unchecked;
    unchecked.dependencies = SignaturePolicy::Dependencies::unchecked;
    for (const auto& loader : {signedOnlyLoader(), signedOnlyLoader(unchecked)}) {
        const ErrorCode error = failedLoad(pathOf(pluginFixture()), loader);
        EXPECT_EQ(error.value(), notSupported);
        EXPECT_THAT(error.message(), HasSubstr(pathOf(pluginFixture()).utf8()));
        EXPECT_THAT(error.message(), HasSubstr("this system has no Authenticode"));
        EXPECT_FALSE(testkit::isMapped(pluginFixture()));
    }
}

} // namespace
} // namespace storage::sharedlib
