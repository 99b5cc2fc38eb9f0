#include <storage/sharedlib/Loaders.h>
#include <storage/sharedlib/SharedLibrary.h>

#include "../support/CapturingSink.h"
#include "../support/Fixtures.h"
#include "../support/LoaderTexts.h"
#include "../support/Platform.h"
#include "RestrictedSearchSupport.h"
#include "TracedCalls.h"

#include <kernel32/Kernel32.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace storage::sharedlib {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testkit::badPathname;
using testkit::CapturedRecord;
using testkit::CapturingSink;
using testkit::invalidHandle;
using testkit::invalidName;
using testkit::isMapped;
using testkit::libraryFile;
using testkit::moduleNotFound;
using testkit::onWindows;
using testkit::pathOf;
using testkit::pluginFixture;
using testkit::pointerText;
using testkit::procedureNotFound;
using testkit::ScopedCurrentFolder;
using testkit::TempDir;

constexpr std::uint32_t input = 2;
constexpr std::uint32_t output = 4;
constexpr std::uint32_t trace = 32;
constexpr std::uint32_t traceExit = 64;
constexpr std::uint32_t everything = input | output | trace;

const std::string& loadSignature = testkit::restrictedLoaderSignatures.load;

CapturedRecord record(std::uint32_t level, int indent, std::string text) {
    return CapturedRecord{static_cast<int>(level), restrictedSearchChannel, indent, std::move(text)};
}

class RestrictedSearch : public ::testing::Test {
protected:
    TempDir dir;
    std::shared_ptr<DynamicLoader> loader = restrictedSearchLoader();
    std::shared_ptr<DynamicLoader> plain = defaultLoader();
};

TEST_F(RestrictedSearch, AbsolutePathLoadsFindsAndUnloads) {
    const auto file = dir.copy(pluginFixture(), libraryFile("kxsearch-absolute"));
    SharedLibrary library = SharedLibrary::load(pathOf(file), loader);
    EXPECT_EQ(library.findFunction<int(int, int)>("fixture_add")(40, 2), 42);
    EXPECT_TRUE(isMapped(file));
    library.close();
    EXPECT_FALSE(isMapped(file));
}

TEST_F(RestrictedSearch, EveryOperationIsTracedOnTheLoadersOwnChannel) {
    const testkit::TracedCalls calls =
        testkit::traceOneOfEach(*loader, restrictedSearchChannel, testkit::restrictedLoaderSignatures);
    EXPECT_EQ(calls.written, calls.expected);
}

struct RelativeCase {
    const char* name;
    std::string text; // NAME stands for the library's file name
    friend void PrintTo(const RelativeCase& c, std::ostream* out) { *out << c.name; }
};

std::string relativeCaseName(const ::testing::TestParamInfo<RelativeCase>& info) { return info.param.name; }

class RelativePath : public RestrictedSearch, public ::testing::WithParamInterface<RelativeCase> {
protected:
    // The file each row names from the current folder, where the plain loader finds it.
    void SetUp() override {
        dir.makeFolders("work/sub");
        file = dir.copy(pluginFixture(), "work/sub/" + fileName);
    }

    const std::string fileName = libraryFile("kxsearch-relative");
    std::filesystem::path file;
};

TEST_P(RelativePath, IsRefusedBeforeAnySystemCallWithItsOwnCodeAndReason) {
    const ScopedCurrentFolder here(dir.path() / "work");
    std::string text = GetParam().text;
    text.replace(text.find("NAME"), 4, fileName);
    const Path path = Path::fromUtf8(text);
    const CapturingSink sink{restrictedSearchChannel};
    sink.setMask(everything);

    ErrorCode error;
    EXPECT_EQ(loader->load(path, error), nullptr);
    EXPECT_EQ(error.value(), badPathname);
    EXPECT_THAT(error.message(), HasSubstr("a relative path with a folder part"));
    EXPECT_FALSE(isMapped(file));
    EXPECT_THAT(sink.records(), ElementsAre(record(trace, 0, loadSignature), record(input, 1, " libraryPath=" + text),
                                            record(output, 1, " error=true handle=" + pointerText(nullptr)),
                                            record(traceExit, 0, loadSignature)));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RelativePath,
    ::testing::Values(RelativeCase{"FolderPart", "sub/NAME"}, RelativeCase{"DotFolder", "./sub/NAME"},
                      RelativeCase{"DotDot", "../work/sub/NAME"}, RelativeCase{"BackslashFolder", "sub\\NAME"},
                      RelativeCase{"DriveRelative", "C:NAME"}, RelativeCase{"RootedWithoutDrive", "\\work\\sub\\NAME"}),
    relativeCaseName);

TEST_F(RelativePath, IsWhatThePlainLoaderWouldHaveLoadedFromTheCurrentFolder) {
    const ScopedCurrentFolder here(dir.path() / "work");
    SharedLibrary library = SharedLibrary::load(Path::fromUtf8("sub/" + fileName), plain);
    EXPECT_TRUE(isMapped(file));
    library.close();
}

TEST_F(RestrictedSearch, BareNameFoundOnlyInTheCurrentFolderIsNotLoaded) {
    const std::string name = libraryFile("kxsearch-current-folder");
    const auto file = dir.copy(pluginFixture(), name);
    const ScopedCurrentFolder here(dir.path());
    ErrorCode error;
    const SharedLibrary library = SharedLibrary::load(Path::fromUtf8(name), error, loader);
    EXPECT_EQ(error.value(), moduleNotFound) << error.toString();
    EXPECT_FALSE(isMapped(file));
    if constexpr (onWindows) {
        // The hazard: the system's plain search looks in the current folder.
        SharedLibrary planted = SharedLibrary::load(Path::fromUtf8(name), plain);
        EXPECT_TRUE(isMapped(file));
        planted.close();
    }
}

TEST_F(RestrictedSearch, BareNameIsFoundInTheProgramsFolder) {
    const std::string name = libraryFile("kxsearch-program-folder-" + dir.path().filename().u8string());
    const testkit::ScopedFileCopy copy(pluginFixture(), testkit::programFolder() / name);
    SharedLibrary library = SharedLibrary::load(Path::fromUtf8(name), loader);
    EXPECT_EQ(library.findFunction<int(int, int)>("fixture_add")(1, 2), 3);
    library.close();
    EXPECT_FALSE(isMapped(copy.path()));
}

TEST_F(RestrictedSearch, BareNameIsFoundAmongTheSystemsLibraries) {
    const char* name = onWindows ? "version.dll" : "libm.so.6";
    const char* symbol = onWindows ? "GetFileVersionInfoSizeW" : "cos";
    const SharedLibrary library = SharedLibrary::load(Path::fromUtf8(name), loader);
    EXPECT_NE(library.findSymbol(symbol), nullptr);
}

TEST_F(RestrictedSearch, FailedLoadKeepsTheSystemsCodeAndReason) {
    ErrorCode error;
    const SharedLibrary library = SharedLibrary::load(pathOf(dir.path() / libraryFile("absent")), error, loader);
    EXPECT_EQ(error.value(), moduleNotFound);
    if constexpr (onWindows) {
        EXPECT_EQ(error.message(), testkit::systemText(moduleNotFound));
    } else {
        // Putting the error mode back must not lose what the dynamic linker said.
        EXPECT_THAT(error.message(), HasSubstr("No such file or directory"));
    }
}

TEST_F(RestrictedSearch, NulInThePathAndNullOrNulLookUpsNeverReachTheSystem) {
    std::u16string text = pathOf(pluginFixture()).text();
    text += u'\0';
    text += u"-not-this";
    ErrorCode error;
    const SharedLibrary failed = SharedLibrary::load(Path(text), error, loader);
    EXPECT_EQ(error.value(), invalidName);
    ErrorCode lookUp;
    EXPECT_EQ(failed.findSymbol(testkit::programSymbol(), lookUp), nullptr);
    EXPECT_EQ(lookUp.value(), invalidHandle);

    const SharedLibrary library = SharedLibrary::load(pathOf(pluginFixture()), loader);
    ErrorCode nul;
    EXPECT_EQ(library.findSymbol(std::string("fixture_add\0suffix", 18), nul), nullptr);
    EXPECT_EQ(nul.value(), procedureNotFound);
    ErrorCode unload;
    loader->unload(nullptr, unload);
    EXPECT_EQ(unload.value(), invalidHandle);
}

TEST_F(RestrictedSearch, EachFactoryCallGivesANewLoader) {
    const auto first = restrictedSearchLoader();
    const auto second = restrictedSearchLoader();
    ASSERT_NE(first, nullptr);
    EXPECT_NE(first, second);
    EXPECT_EQ(first.use_count(), 1);
}

class ErrorMode : public RestrictedSearch {
protected:
    void SetUp() override { ASSERT_NE(SetThreadErrorMode(callersMode, &original), 0); }
    void TearDown() override { SetThreadErrorMode(original, nullptr); }

    // What the fixture saw of the loading thread's mode while the system loaded it.
    unsigned modeDuringLoad(const std::shared_ptr<DynamicLoader>& through, const std::string& copyName) const {
        const SharedLibrary library =
            SharedLibrary::load(pathOf(dir.copy(testkit::errorModeFixture(), copyName)), through);
        return library.findFunction<unsigned()>("fixture_error_mode_at_load")();
    }

    static constexpr DWORD callersMode = SEM_NOGPFAULTERRORBOX;
    DWORD original = 0;
};

TEST_F(ErrorMode, LoadsRunWithoutDialogsAndGiveTheCallersModeBack) {
    EXPECT_EQ(modeDuringLoad(loader, libraryFile("kxsearch-mode-restricted")),
              SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    EXPECT_EQ(GetThreadErrorMode(), callersMode);
    // The plain loader leaves the mode alone.
    EXPECT_EQ(modeDuringLoad(plain, libraryFile("kxsearch-mode-plain")), callersMode);
}

TEST_F(ErrorMode, FailedAndRefusedLoadsGiveTheCallersModeBack) {
    const std::string texts[] = {pathOf(dir.path() / libraryFile("absent")).utf8(), libraryFile("kxsearch-absent"),
                                 "sub/" + libraryFile("kxsearch-absent")};
    for (const std::string& text : texts) {
        ErrorCode error;
        EXPECT_EQ(loader->load(Path::fromUtf8(text), error), nullptr) << text;
        EXPECT_TRUE(error) << text;
        EXPECT_EQ(GetThreadErrorMode(), callersMode) << text;
    }
}

} // namespace
} // namespace storage::sharedlib
