#include <storage/sharedlib/DllDirectory.h>
#include <storage/sharedlib/Inspect.h>
#include <storage/sharedlib/Loaders.h>
#include <storage/sharedlib/SharedLibrary.h>
#include <storage/sharedlib/SharedLibraryException.h>

#include "../support/CapturingSink.h"
#include "../support/Fixtures.h"
#include "../support/LoaderTexts.h"
#include "../support/Platform.h"
#include "RestrictedSearchSupport.h"
#include "TracedCalls.h"

#include <kernel32/Kernel32.h>

#include <foundation/log/DiagnosticLogger.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace storage::sharedlib::testkit {
namespace {

namespace levels = foundation::log::levels;
using F = SearchFlags;

constexpr std::uint32_t everything = levels::input | levels::output | levels::trace;
constexpr int invalidParameter = 87;

const TraceSignatures& signatures = searchFlagsLoaderSignatures;

CapturedRecord record(std::uint32_t level, int indent, std::string text) {
    return CapturedRecord{static_cast<int>(level), searchFlagsChannel, indent, std::move(text)};
}

std::vector<CapturedRecord> failedLoadRecords(const std::string& path) {
    return {record(levels::trace, 0, signatures.load), record(levels::input, 1, " libraryPath=" + path),
            record(levels::output, 1, " error=true handle=" + pointerText(nullptr)),
            record(levels::traceExit, 0, signatures.load)};
}

TEST(SearchFlagsLoader, EveryOperationIsTracedOnTheLoadersOwnChannel) {
    const TracedCalls calls =
        traceOneOfEach(*searchFlagsLoader(F::dllLoadDir | F::defaultDirs), searchFlagsChannel, signatures);
    EXPECT_EQ(calls.written, calls.expected);
}

TEST(SearchFlagsLoader, EachValidChoiceLoadsAnAbsolutePathFindsAndUnloads) {
    const TempDir dir;
    const auto file = dir.copy(pluginFixture(), libraryFile("kxflags-absolute"));
    for (const F flags : {F::standard, F::alteredSearchPath, F::dllLoadDir, F::applicationDir | F::system32,
                          F::userDirs, F::defaultDirs, F::dllLoadDir | F::defaultDirs}) {
        SharedLibrary library = SharedLibrary::load(pathOf(file), searchFlagsLoader(flags));
        EXPECT_EQ(library.findFunction<int(int, int)>("fixture_add")(40, 2), 42);
        library.close();
        EXPECT_FALSE(isMapped(file)) << static_cast<unsigned>(flags);
    }
}

// The core knows the flags loader for one of the library's own, so it can say which file it mapped.
TEST(SearchFlagsLoader, SaysWhichFileItMapped) {
    const TempDir dir;
    const auto file = dir.copy(pluginFixture(), libraryFile("kxflags-location"));
    const SharedLibrary library = SharedLibrary::load(pathOf(file), searchFlagsLoader(F::dllLoadDir | F::system32));
    ErrorCode error;
    const Path location = library.location(error);
    EXPECT_FALSE(error) << error.toString();
    EXPECT_TRUE(std::filesystem::equivalent(std::filesystem::u8path(location.utf8()), file)) << location.utf8();
}

struct InvalidCase {
    const char* name;
    SearchFlags flags;
    std::vector<std::string> named;
    friend void PrintTo(const InvalidCase& c, std::ostream* out) { *out << c.name; }
};

class InvalidFlags : public ::testing::TestWithParam<InvalidCase> {};

TEST_P(InvalidFlags, FailEveryLoadWith87AndTheirNamesBeforeAnySystemCall) {
    const CapturingSink sink{searchFlagsChannel};
    sink.setMask(everything);
    const TempDir dir;
    const auto file = dir.copy(pluginFixture(), libraryFile("kxflags-invalid"));
    const auto loader = searchFlagsLoader(GetParam().flags);
    for (const std::string& text : {pathOf(file).utf8(), libraryFile("kxflags-invalid"), std::string("sub/x")}) {
        ErrorCode error;
        EXPECT_EQ(loader->load(Path::fromUtf8(text), error), nullptr);
        EXPECT_EQ(error.value(), invalidParameter) << text;
        for (const std::string& name : GetParam().named) {
            EXPECT_THAT(error.message(), ::testing::HasSubstr(name));
        }
    }
    EXPECT_FALSE(isMapped(file));
    const std::vector<CapturedRecord> records = sink.records();
    ASSERT_GE(records.size(), 4U);
    EXPECT_THAT(std::vector<CapturedRecord>(records.begin(), records.begin() + 4),
                ::testing::ElementsAreArray(failedLoadRecords(pathOf(file).utf8())));
    // Through SharedLibrary, in both forms.
    ErrorCode error;
    const SharedLibrary failed = SharedLibrary::load(pathOf(file), error, loader);
    EXPECT_EQ(error.value(), invalidParameter);
    EXPECT_THROW((void)SharedLibrary::load(pathOf(file), loader), SharedLibraryException);
    // The diagnosis under the same flags refuses them alike, in both forms.
    ErrorCode diagnosed;
    (void)diagnoseLoad(pathOf(file), GetParam().flags, diagnosed);
    EXPECT_EQ(diagnosed.toString(), error.toString());
    EXPECT_THROW((void)diagnoseLoad(pathOf(file), GetParam().flags), SharedLibraryException);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, InvalidFlags,
    ::testing::Values(InvalidCase{"AlteredWithDllLoadDir",
                                  F::alteredSearchPath | F::dllLoadDir,
                                  {"LOAD_WITH_ALTERED_SEARCH_PATH", "LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR"}},
                      InvalidCase{"AlteredWithApplicationDir",
                                  F::alteredSearchPath | F::applicationDir,
                                  {"LOAD_WITH_ALTERED_SEARCH_PATH", "LOAD_LIBRARY_SEARCH_APPLICATION_DIR"}},
                      InvalidCase{"AlteredWithUserDirs",
                                  F::alteredSearchPath | F::userDirs,
                                  {"LOAD_WITH_ALTERED_SEARCH_PATH", "LOAD_LIBRARY_SEARCH_USER_DIRS"}},
                      InvalidCase{"AlteredWithSystem32",
                                  F::alteredSearchPath | F::system32,
                                  {"LOAD_WITH_ALTERED_SEARCH_PATH", "LOAD_LIBRARY_SEARCH_SYSTEM32"}},
                      InvalidCase{"AlteredWithDefaultDirs",
                                  F::alteredSearchPath | F::defaultDirs,
                                  {"LOAD_WITH_ALTERED_SEARCH_PATH", "LOAD_LIBRARY_SEARCH_DEFAULT_DIRS"}},
                      InvalidCase{"AlteredWithTwo",
                                  F::alteredSearchPath | F::dllLoadDir | F::system32,
                                  {"LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32"}},
                      InvalidCase{"NoSearchFlag", static_cast<F>(0x2), {"0x2 is no search flag"}},
                      InvalidCase{
                          "NoSearchFlagBesideOne", F::system32 | static_cast<F>(0x4000), {"0x4000 is no search flag"}}),
    [](const auto& row) { return std::string(row.param.name); });

// Relative paths under each choice: refused where the search would read them from the current folder,
// handed to the system where it appends them to each folder it searches.
enum class Form { folderPart, backslashFolderPart, dotStep, dotDotStep, driveRelative, rooted, bareName };

struct RelativeCase {
    std::string name;
    SearchFlags flags;
    Form form;
};

void PrintTo(const RelativeCase& c, std::ostream* out) { *out << c.name; }

int expectedCode(const RelativeCase& c) {
    constexpr SearchFlags search = F::dllLoadDir | F::applicationDir | F::userDirs | F::system32 | F::defaultDirs;
    const bool searchFlags = (c.flags & search) != F::standard;
    const bool dllLoadDir = (c.flags & F::dllLoadDir) != F::standard;
    switch (c.form) {
    case Form::folderPart:
    case Form::backslashFolderPart:
        return !searchFlags ? 161 : dllLoadDir ? invalidParameter : 126;
    case Form::bareName:
        return dllLoadDir ? invalidParameter : 126;
    case Form::dotStep:
    case Form::dotDotStep:
    case Form::driveRelative:
    case Form::rooted:
        return 161;
    }
    return 0;
}

std::vector<RelativeCase> relativeCases() {
    const std::pair<const char*, SearchFlags> choices[] = {
        {"Standard", F::standard},       {"Altered", F::alteredSearchPath},
        {"DllLoadDir", F::dllLoadDir},   {"ApplicationDir", F::applicationDir},
        {"UserDirs", F::userDirs},       {"System32", F::system32},
        {"DefaultDirs", F::defaultDirs}, {"DllLoadDirAndDefaultDirs", F::dllLoadDir | F::defaultDirs}};
    const std::pair<const char*, Form> forms[] = {{"FolderPart", Form::folderPart},
                                                  {"BackslashFolderPart", Form::backslashFolderPart},
                                                  {"DotStep", Form::dotStep},
                                                  {"DotDotStep", Form::dotDotStep},
                                                  {"DriveRelative", Form::driveRelative},
                                                  {"Rooted", Form::rooted},
                                                  {"BareName", Form::bareName}};
    std::vector<RelativeCase> cases;
    for (const auto& [choice, flags] : choices) {
        for (const auto& [form, kind] : forms) {
            cases.push_back(RelativeCase{std::string(choice) + form, flags, kind});
        }
    }
    return cases;
}

class RelativePathUnderFlags : public ::testing::TestWithParam<RelativeCase> {
protected:
    void SetUp() override {
        dir.makeFolders("work/sub");
        file = dir.copy(pluginFixture(), "work/sub/" + fileName);
    }

    // The text of each form, all naming the copy below the current folder.
    std::string text(Form form) const {
        switch (form) {
        case Form::folderPart:
            return "sub/" + fileName;
        case Form::backslashFolderPart:
            return "sub\\" + fileName;
        case Form::dotStep:
            return "./sub/" + fileName;
        case Form::dotDotStep:
            return "../work/sub/" + fileName;
        case Form::driveRelative:
            return "C:sub\\" + fileName;
        case Form::rooted:
            return "\\work\\sub\\" + fileName;
        case Form::bareName:
            return fileName;
        }
        return std::string();
    }

    TempDir dir;
    const std::string fileName = libraryFile("kxflags-relative");
    std::filesystem::path file;
};

TEST_P(RelativePathUnderFlags, IsRefusedWhereItWouldBeReadFromTheCurrentFolder) {
    const ScopedCurrentFolder here(dir.path() / "work");
    const RelativeCase& c = GetParam();
    ErrorCode error;
    SharedLibrary library = SharedLibrary::load(Path::fromUtf8(text(c.form)), error, searchFlagsLoader(c.flags));
    EXPECT_EQ(error.value(), expectedCode(c)) << error.toString();
    EXPECT_FALSE(isMapped(file));
    if (error.value() == 161) {
        EXPECT_THAT(error.message(), ::testing::HasSubstr("current folder"));
    } else if (error.value() == invalidParameter) {
        EXPECT_THAT(error.message(), ::testing::HasSubstr("LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR takes only a full path"));
    }
    // The diagnosis under the same flags refuses what the loader refuses, alike, and finds missing
    // what the system does not find.
    ErrorCode diagnosed;
    const LoadDiagnosis diagnosis = diagnoseLoad(Path::fromUtf8(text(c.form)), c.flags, diagnosed);
    if (error.value() == 126) {
        EXPECT_FALSE(diagnosed) << diagnosed.toString();
        EXPECT_EQ(diagnosis.kind, LoadDiagnosis::Kind::fileMissing) << diagnosis.text();
    } else {
        EXPECT_EQ(diagnosed.toString(), error.toString());
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, RelativePathUnderFlags, ::testing::ValuesIn(relativeCases()),
                         [](const auto& row) { return row.param.name; });

class RelativePathBelowASearchedFolder : public ::testing::TestWithParam<RelativeCase> {};

// A relative path the flags hand to the system is looked for below each folder they search: the
// load and the diagnosis take the same copy, below an added folder, whichever separator it uses.
TEST_P(RelativePathBelowASearchedFolder, IsTakenFromThereByTheLoadAndTheDiagnosis) {
    const RelativeCase& c = GetParam();
    const TempDir dir;
    dir.makeFolders("added/sub");
    const std::string name = libraryFile("kxflags-below");
    const auto file = dir.copy(pluginFixture(), "added/sub/" + name);
    const DllDirectory added = DllDirectory::add(pathOf(dir.path() / "added"));
    const std::string text = (c.form == Form::folderPart ? "sub/" : "sub\\") + name;
    ErrorCode error;
    SharedLibrary library = SharedLibrary::load(Path::fromUtf8(text), error, searchFlagsLoader(c.flags));
    ASSERT_FALSE(error) << error.toString();
    EXPECT_TRUE(std::filesystem::equivalent(std::filesystem::u8path(library.location().utf8()), file));
    library.close();
    const LoadDiagnosis diagnosis = diagnoseLoad(Path::fromUtf8(text), c.flags);
    ASSERT_FALSE(diagnosis.tree.empty());
    EXPECT_EQ(diagnosis.tree.front().found, DependencyNode::Found::file) << diagnosis.text();
    std::error_code ignored;
    EXPECT_TRUE(std::filesystem::equivalent(std::filesystem::u8path(diagnosis.tree.front().file), file, ignored))
        << diagnosis.tree.front().file;
}

INSTANTIATE_TEST_SUITE_P(Rows, RelativePathBelowASearchedFolder,
                         ::testing::Values(RelativeCase{"UserDirsFolderPart", F::userDirs, Form::folderPart},
                                           RelativeCase{"UserDirsBackslash", F::userDirs, Form::backslashFolderPart},
                                           RelativeCase{"DefaultDirsFolderPart", F::defaultDirs, Form::folderPart},
                                           RelativeCase{"UserDirsAndSystem32Backslash", F::userDirs | F::system32,
                                                        Form::backslashFolderPart}),
                         [](const auto& row) { return row.param.name; });

// With the restricted loader's flags for an absolute path, the flags loader asks the system the same
// thing, so every bad absolute path fails alike, code and message.
TEST(SearchFlagsLoader, BadAbsolutePathsFailAsThroughTheRestrictedLoader) {
    const TempDir dir;
    dir.makeFolders("a-directory.dll");
    std::u16string withNul = pathOf(pluginFixture()).text();
    withNul += u'\0';
    withNul += u"-not-this";
    const std::vector<Path> paths = {
        pathOf(dir.path() / "absent.dll"),
        pathOf(dir.path() / "a-directory.dll"),
        pathOf(dir.write("empty.dll", "")),
        pathOf(dir.write("text.dll", "#!/bin/sh\necho this is no library\n")),
        Path(withNul),
        pathOf(dir.path() / std::string(5000, 'x')),
    };
    const auto flags = searchFlagsLoader(F::dllLoadDir | F::defaultDirs);
    const auto restricted = restrictedSearchLoader();
    for (const Path& path : paths) {
        ErrorCode throughFlags;
        ErrorCode throughRestricted;
        EXPECT_EQ(flags->load(path, throughFlags), nullptr);
        EXPECT_EQ(restricted->load(path, throughRestricted), nullptr);
        EXPECT_TRUE(throughFlags);
        EXPECT_EQ(throughFlags.toString(), throughRestricted.toString());
    }
}

TEST(SearchFlagsLoader, LoadsRunWithoutDialogsAndGiveTheCallersModeBack) {
    DWORD original = 0;
    ASSERT_NE(SetThreadErrorMode(SEM_NOGPFAULTERRORBOX, &original), 0);
    const TempDir dir;
    {
        const SharedLibrary library = SharedLibrary::load(
            pathOf(dir.copy(errorModeFixture(), libraryFile("kxflags-mode"))), searchFlagsLoader(F::system32));
        EXPECT_EQ(library.findFunction<unsigned()>("fixture_error_mode_at_load")(),
                  static_cast<unsigned>(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX));
    }
    EXPECT_EQ(GetThreadErrorMode(), static_cast<DWORD>(SEM_NOGPFAULTERRORBOX));
    ErrorCode refused;
    SharedLibrary::load(Path::fromUtf8("sub/x"), refused, searchFlagsLoader(F::standard));
    EXPECT_EQ(refused.value(), 161);
    EXPECT_EQ(GetThreadErrorMode(), static_cast<DWORD>(SEM_NOGPFAULTERRORBOX));
    SetThreadErrorMode(original, nullptr);
}

TEST(SearchFlagsLoader, OneLoaderServesManyThreadsAtOnce) {
    const auto loader = searchFlagsLoader(F::dllLoadDir | F::defaultDirs);
    const Path path = pathOf(pluginFixture());
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&loader, &path] {
            for (int i = 0; i < 50; ++i) {
                SharedLibrary library = SharedLibrary::load(path, loader);
                EXPECT_EQ(library.findFunction<int(int, int)>("fixture_add")(i, 1), i + 1);
                ErrorCode refused;
                SharedLibrary::load(Path::fromUtf8("..\\x"), refused, loader);
                EXPECT_EQ(refused.value(), 161);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(loader.use_count(), 1);
}

TEST(SearchFlagsLoader, EachFactoryCallGivesANewLoader) {
    const auto first = searchFlagsLoader(F::system32);
    const auto second = searchFlagsLoader(F::system32);
    ASSERT_NE(first, nullptr);
    EXPECT_NE(first, second);
    EXPECT_EQ(first.use_count(), 1);
}

} // namespace
} // namespace storage::sharedlib::testkit
