#include <storage/sharedlib/Loaders.h>
#include <storage/sharedlib/SharedLibrary.h>
#include <storage/sharedlib/SharedLibraryException.h>

#include "../support/Fixtures.h"
#include "../support/LoaderTexts.h"
#include "../support/Platform.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <thread>

namespace storage::sharedlib {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testkit::expectedCode;
using testkit::invalidHandle;
using testkit::isMapped;
using testkit::moduleNotFound;
using testkit::onWindows;
using testkit::pathOf;
using testkit::pluginFixture;
using testkit::procedureNotFound;
using testkit::systemText;
using testkit::TempDir;

class RealLibrary : public ::testing::Test {
protected:
    // Loads `path`, which names `file`, calls into it, and checks it is unmapped after close.
    void expectLoadsCallsAndUnloads(const Path& path, const std::filesystem::path& file) const {
        ErrorCode error;
        SharedLibrary library = SharedLibrary::load(path, error, loader);
        ASSERT_FALSE(error) << error.toString();
        EXPECT_EQ(library.findFunction<int(int, int)>("fixture_add")(40, 2), 42);
        EXPECT_TRUE(isMapped(file));
        library.close();
        EXPECT_FALSE(isMapped(file));
    }

    TempDir dir;
    std::shared_ptr<DynamicLoader> loader = defaultLoader();
};

TEST_F(RealLibrary, LoadsFindsRealSymbolsAndUnloadsWhenTheLastOwnerLetsGo) {
    const auto file = dir.copy(pluginFixture(), "libplugin-unload.so");
    ErrorCode error;
    SharedLibrary library = SharedLibrary::load(pathOf(file), error, loader);
    ASSERT_FALSE(error) << error.toString();
    EXPECT_TRUE(isMapped(file));

    auto* add = library.findFunction<int(int, int)>("fixture_add", error);
    ASSERT_NE(add, nullptr) << error.toString();
    EXPECT_EQ(add(2, 40), 42);
    const auto* greeting = static_cast<const char*>(library.findSymbol("fixture_greeting", error));
    ASSERT_NE(greeting, nullptr);
    EXPECT_STREQ(greeting, "hello from the fixture");

    library.close();
    EXPECT_FALSE(isMapped(file));
}

TEST_F(RealLibrary, DetachedLibraryStaysMapped) {
    const auto file = dir.copy(pluginFixture(), "libplugin-detached.so");
    SharedLibrary library = SharedLibrary::load(pathOf(file), loader);
    library.detach();
    library.close();
    EXPECT_TRUE(isMapped(file));
}

TEST_F(RealLibrary, TwoLoadsShareOneMappingUntilBothAreGone) {
    const auto file = dir.copy(pluginFixture(), "libplugin-shared.so");
    SharedLibrary first = SharedLibrary::load(pathOf(file), loader);
    SharedLibrary second = SharedLibrary::load(pathOf(file), loader);
    EXPECT_EQ(first.findFunction<int()>("fixture_bump")(), 1);
    EXPECT_EQ(second.findFunction<int()>("fixture_bump")(), 2);
    first.close();
    EXPECT_TRUE(isMapped(file));
    second.close();
    EXPECT_FALSE(isMapped(file));
    // A real unload: the next load starts from a fresh copy of the library's data.
    SharedLibrary again = SharedLibrary::load(pathOf(file), loader);
    EXPECT_EQ(again.findFunction<int()>("fixture_bump")(), 1);
}

TEST_F(RealLibrary, DefaultLoaderIsUsedWhenNoneIsGiven) {
    const SharedLibrary library = SharedLibrary::load(pathOf(pluginFixture()));
    EXPECT_EQ(library.findFunction<int(int, int)>("fixture_add")(1, 1), 2);
}

TEST_F(RealLibrary, MissingSymbolReportsTheSystemCodeAndTheLinkersReason) {
    const SharedLibrary library = SharedLibrary::load(pathOf(pluginFixture()), loader);
    ErrorCode error;
    EXPECT_EQ(library.findSymbol("fixture_nope", error), nullptr);
    EXPECT_EQ(error.value(), procedureNotFound);
    if constexpr (onWindows) {
        EXPECT_EQ(error.message(), systemText(procedureNotFound));
    } else {
        EXPECT_THAT(error.message(), StartsWith("The specified procedure could not be found."));
        EXPECT_THAT(error.message(), HasSubstr("fixture_nope"));
    }
    try {
        library.findSymbol("fixture_nope");
        FAIL() << "expected a throw";
    } catch (const SharedLibraryException& e) {
        EXPECT_EQ(e.getErrorCode().value(), procedureNotFound);
        const auto& decorated = dynamic_cast<const boost::exception&>(e);
        EXPECT_EQ(*boost::get_error_info<errinfo::LibraryPath>(decorated), pathOf(pluginFixture()).text());
        EXPECT_EQ(*boost::get_error_info<errinfo::SymbolName>(decorated), "fixture_nope");
    }
}

TEST_F(RealLibrary, LookUpThroughAFailedLoadNeverSearchesTheProgram) {
    ErrorCode error;
    const SharedLibrary library = SharedLibrary::load(pathOf(dir.path() / "absent.so"), error, loader);
    ASSERT_EQ(error.value(), moduleNotFound);
    // The program itself reaches this name; a null module must not lead there.
    const std::string name = testkit::programSymbol();
    ASSERT_TRUE(testkit::programFinds(name)) << name;
    ErrorCode lookUp;
    EXPECT_EQ(library.findSymbol(name, lookUp), nullptr);
    EXPECT_EQ(lookUp.value(), invalidHandle);
}

TEST_F(RealLibrary, SymbolNameWithANulIsNeverLookedUp) {
    const SharedLibrary library = SharedLibrary::load(pathOf(pluginFixture()), loader);
    ErrorCode error;
    EXPECT_EQ(library.findSymbol(std::string("fixture_add\0suffix", 18), error), nullptr);
    EXPECT_EQ(error.value(), procedureNotFound);
}

TEST_F(RealLibrary, LoaderReportsBadHandlesToUnloadWithoutCrashing) {
    ErrorCode error;
    loader->unload(nullptr, error);
    EXPECT_EQ(error.value(), invalidHandle);

    int notAModule = 0;
    error = ErrorCode();
    loader->unload(&notAModule, error);
    EXPECT_EQ(error.value(), moduleNotFound);

    const auto file = dir.copy(pluginFixture(), "libplugin-freed.so");
    error = ErrorCode();
    void* native = loader->load(pathOf(file), error);
    ASSERT_NE(native, nullptr);
    loader->unload(native, error);
    EXPECT_FALSE(error);
    loader->unload(native, error);
    EXPECT_EQ(error.value(), moduleNotFound);
    error = ErrorCode();
    EXPECT_EQ(loader->find(native, "fixture_add", error), nullptr);
    EXPECT_EQ(error.value(), moduleNotFound);
}

struct LoadFailure {
    const char* name;
    std::function<std::filesystem::path(const TempDir&)> file;
    int code;
    const char* reason; // part of what the stand-in's dynamic linker says
    friend void PrintTo(const LoadFailure& c, std::ostream* out) { *out << c.name; }
};

std::string failureName(const ::testing::TestParamInfo<LoadFailure>& info) { return info.param.name; }

class FailedLoad : public RealLibrary, public ::testing::WithParamInterface<LoadFailure> {};

TEST_P(FailedLoad, ReportsTheSystemCodeWithATrimmedMessageInBothForms) {
    const LoadFailure& c = GetParam();
    if (c.code == procedureNotFound && testkit::underWine()) {
        GTEST_SKIP() << "Wine binds an import that its DLL does not export to a stub, and the load succeeds";
    }
    const Path path = pathOf(c.file(dir));
    ErrorCode error;
    const SharedLibrary library = SharedLibrary::load(path, error, loader);
    EXPECT_TRUE(library);
    EXPECT_EQ(error.value(), c.code) << error.toString();
    // A text with an insert names the library there; none keeps a raw "%1".
    const std::string text = systemText(static_cast<std::uint32_t>(c.code));
    std::string filled = text;
    if (const auto insert = text.find("%1"); insert != std::string::npos) {
        filled.replace(insert, 2, path.utf8());
    }
    EXPECT_THAT(error.message(), ::testing::Not(HasSubstr("%1")));
    if constexpr (onWindows) {
        // The system's text is the whole message: it names the file only through its insert.
        EXPECT_EQ(error.message(), filled);
    } else {
        EXPECT_THAT(error.message(), ::testing::StartsWith(filled));
        EXPECT_THAT(error.message(), HasSubstr(c.reason));
    }
    EXPECT_FALSE(error.message().empty());
    EXPECT_THAT(error.message(), ::testing::Not(EndsWith("\n")));
    EXPECT_THAT(error.message(), ::testing::Not(EndsWith(" ")));

    try {
        SharedLibrary::load(path, loader);
        FAIL() << "expected a throw";
    } catch (const SharedLibraryException& e) {
        EXPECT_EQ(e.getErrorCode().toString(), error.toString());
        EXPECT_EQ(*boost::get_error_info<errinfo::LibraryPath>(dynamic_cast<const boost::exception&>(e)), path.text());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, FailedLoad,
    ::testing::Values(LoadFailure{"MissingFile", [](const TempDir& d) { return d.path() / "libnope.so"; },
                                  moduleNotFound, "No such file or directory"},
                      LoadFailure{"MissingFolder",
                                  [](const TempDir& d) { return d.path() / "no-such-folder" / "libnope.so"; },
                                  moduleNotFound, "No such file or directory"},
                      LoadFailure{"TextFile", [](const TempDir& d) { return d.write("notes.so", "just some text\n"); },
                                  193, "is not a valid Win32 application"},
                      LoadFailure{"EmptyFile", [](const TempDir& d) { return d.write("empty.so", ""); }, 193,
                                  "is not a valid Win32 application"},
                      LoadFailure{"MissingDependency", [](const TempDir&) { return testkit::needsMissingFixture(); },
                                  moduleNotFound, "libkxfixture_hidden.so"},
                      LoadFailure{"UnresolvedImport", [](const TempDir&) { return testkit::unresolvedFixture(); },
                                  procedureNotFound, "fixture_nowhere_defined"}),
    failureName);

TEST_F(RealLibrary, PathWithANulIsRefusedBeforeTheSystemSeesIt) {
    // Cut at the NUL the text would name the real fixture; the whole text names nothing.
    std::u16string text = pathOf(pluginFixture()).text();
    text += u'\0';
    text += u"-not-this";
    ErrorCode error;
    const SharedLibrary library = SharedLibrary::load(Path(text), error, loader);
    EXPECT_EQ(error.value(), 123);
    if constexpr (onWindows) {
        EXPECT_EQ(error.message(), systemText(123));
    } else {
        EXPECT_THAT(error.message(), HasSubstr("syntax is incorrect"));
    }
}

TEST_F(RealLibrary, PathWithALoneSurrogateOpensNoOtherFile) {
    // The file that a lossy conversion would pick instead: the surrogate as U+FFFD.
    const auto lookalike = dir.copy(pluginFixture(), "lib\uFFFD.so");
    std::u16string text = pathOf(dir.path()).text() + u"/lib?.so";
    text[text.size() - 4] = static_cast<char16_t>(0xD800);
    ErrorCode error;
    const SharedLibrary library = SharedLibrary::load(Path(text), error, loader);
    // The stand-in refuses the text; a Windows file name may hold a lone surrogate, and none here does.
    EXPECT_EQ(error.value(), expectedCode(123, moduleNotFound)) << error.toString();
    EXPECT_FALSE(isMapped(lookalike));
}

TEST_F(RealLibrary, LibraryPastTheClassicPathLimitLoadsThroughDotSegmentsAndForwardSlashes) {
    // Three folders of 100 characters take the path past the 260 of Windows' classic form.
    const std::string a(100, 'a');
    const std::string b(100, 'b');
    const std::string c(100, 'c');
    dir.makeFolders(a + "/" + b + "/" + c);
    const auto file = dir.copy(pluginFixture(), a + "/" + b + "/" + c + "/libplugin-long.so");
    // Windows reads the long form without resolving "." or "..", so the loader must.
    const Path path =
        Path::fromUtf8(dir.path().u8string() + "/" + a + "/./" + b + "/../" + b + "/" + c + "/libplugin-long.so");
    ASSERT_GT(path.text().size(), 260U);
    expectLoadsCallsAndUnloads(path, file);
}

TEST_F(RealLibrary, LibraryInANonAsciiFolderLoadsThroughItsUtf16Path) {
    dir.makeFolders("Bibliothèk-€-😀");
    const auto file = dir.copy(pluginFixture(), "Bibliothèk-€-😀/libplugin-unicode.so");
    const Path path = pathOf(file);
    ASSERT_NE(path.text().find(u"Bibliothèk-€-😀"), std::u16string::npos);
    expectLoadsCallsAndUnloads(path, file);
}

using Factory = std::shared_ptr<DynamicLoader> (*)();

class Factories : public ::testing::TestWithParam<Factory> {};

TEST_P(Factories, EachCallGivesANewWorkingLoader) {
    const auto first = GetParam()();
    const auto second = GetParam()();
    ASSERT_NE(first, nullptr);
    EXPECT_NE(first, second);
    EXPECT_EQ(first.use_count(), 1);
    const SharedLibrary library = SharedLibrary::load(pathOf(pluginFixture()), first);
    EXPECT_EQ(library.findFunction<int(int, int)>("fixture_add")(20, 22), 42);
}

INSTANTIATE_TEST_SUITE_P(
    All, Factories, ::testing::Values(&defaultLoader, &globalVisibilityLoader, &localVisibilityLoader),
    [](const ::testing::TestParamInfo<Factory>& p) {
        return std::string(p.index == 0 ? "Default" : p.index == 1 ? "GlobalVisibility" : "LocalVisibility");
    });

TEST_F(RealLibrary, ThreadsShareOneLoaderForLoadsLookUpsAndCloses) {
    const auto file = dir.copy(pluginFixture(), "libplugin-threads.so");
    constexpr int threadCount = 8;
    constexpr int rounds = 200;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < rounds; ++round) {
                ErrorCode error;
                SharedLibrary library = SharedLibrary::load(pathOf(file), error, loader);
                auto* add = library.findFunction<int(int, int)>("fixture_add", error);
                if (error || add == nullptr || add(t, round) != t + round ||
                    library.findSymbol("fixture_missing", error) != nullptr || error.value() != procedureNotFound) {
                    ++failures;
                }
                library.close();
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_FALSE(isMapped(file));
}

} // namespace
} // namespace storage::sharedlib
