/*
 * Asks the loader which file a module came from, by an address inside it through locationOf and by
 * an open library through its location method. Both questions have a form that fills an ErrorCode
 * and a form that throws. The tests with files of their own copy a fixture plug-in into a TempDir,
 * load it by some spelling and compare the answers with the path expected. Texts are compared
 * through folded or spelling, since the system may answer with another case, separator or prefix.
 * Some layouts move the process's current folder, which the test must put back before its
 * temporary folder goes.
 */
#include <storage/sharedlib/Location.h>
#include <storage/sharedlib/SharedLibrary.h>
#include <storage/sharedlib/SharedLibraryException.h>

#include "../support/Fixtures.h"
#include "../support/LoaderTexts.h"
#include "../support/Platform.h"
#include "../support/ProcessState.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <system_error>

namespace storage::sharedlib {
namespace {

using testkit::cLibraryAddress;
using testkit::cLibraryFileName;
using testkit::invalidHandle;
using testkit::locationAtLoadFixture;
using testkit::moduleNotFound;
using testkit::onWindows;
using testkit::pathOf;
using testkit::pluginFixture;
using testkit::ScopedCurrentFolder;
using testkit::TempDir;

// u8path reads the text as UTF-8 on every platform. A path built straight from a narrow string
// would be read in the active code page on Windows, which spoils names outside ASCII.
std::filesystem::path fileOf(const Path& path) { return std::filesystem::u8path(path.utf8()); }

// Windows compares file names without case, and Wine reports system DLLs in lower case.
std::string folded(std::string text) {
    if (onWindows) {
        // The parameter is unsigned because std::tolower is undefined for negative values, which
        // UTF-8 bytes above 127 become where char is signed.
        std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    }
    return text;
}

// Only the address is used: the code lies in the test program itself, so the answer must be that
// executable.
int inTheProgram() { return 7; }

// An address, and where its module's file must be.
struct Located {
    const char* name;
    // A function, so that the address is taken when the test runs and not while static objects are
    // being built.
    std::function<const void*()> address;
    std::function<void(const std::filesystem::path&)> check;
};

// The program's row compares the stem, so that both loader_test and loader_test.exe pass; the C
// library's row needs the whole file name.
const Located located[] = {
    {"CLibrary", [] { return cLibraryAddress(); },
     [](const std::filesystem::path& file) {
         EXPECT_EQ(folded(file.filename().u8string()), folded(cLibraryFileName()));
     }},
    {"Program", [] { return reinterpret_cast<const void*>(&inTheProgram); },
     [](const std::filesystem::path& file) { EXPECT_EQ(folded(file.stem().u8string()), "loader_test"); }},
};

// GoogleTest finds this by argument-dependent look-up; without it a failing row would be printed
// as raw bytes.
void PrintTo(const Located& row, std::ostream* out) { *out << row.name; }

class LocationOfAModule : public ::testing::TestWithParam<Located> {};

TEST_P(LocationOfAModule, IsTheFullPathOfItsFileInBothForms) {
    const Located& row = GetParam();
    const void* address = row.address();
    ASSERT_NE(address, nullptr);
    ErrorCode error;
    const std::filesystem::path file = fileOf(locationOf(address, error));
    ASSERT_FALSE(error) << error.toString();
    EXPECT_TRUE(file.is_absolute()) << file;
    EXPECT_TRUE(std::filesystem::exists(file)) << file;
    row.check(file);
    // The throwing form must agree with the form that fills an ErrorCode; an exception here fails
    // the test.
    EXPECT_EQ(fileOf(locationOf(address)), file);
}

INSTANTIATE_TEST_SUITE_P(Modules, LocationOfAModule, ::testing::ValuesIn(located),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(LocationOf, ASymbolOfALoadedLibraryIsInTheFileThatWasLoaded) {
    TempDir dir;
    // The copy has its own name and folder, so an answer that names the original fixture is
    // caught.
    const auto file = dir.copy(pluginFixture(), "libplugin-location.so");
    const SharedLibrary library = SharedLibrary::load(pathOf(file));
    for (const char* name : {"fixture_add", "fixture_greeting", "fixture_counter"}) {
        ErrorCode error;
        const Path location = locationOf(library.findSymbol(name), error);
        ASSERT_FALSE(error) << error.toString();
        // equivalent compares the files' identity and not their text, so any spelling of the right
        // file passes here. LoadSpelling is the test that is strict about the text.
        EXPECT_TRUE(std::filesystem::equivalent(fileOf(location), file)) << location.utf8();
    }
    const Symbol<int(int, int)> add = library.importSymbol<int(int, int)>("fixture_add");
    EXPECT_TRUE(std::filesystem::equivalent(fileOf(locationOf(add.get())), file));
    EXPECT_TRUE(std::filesystem::equivalent(fileOf(library.location()), file));
}

TEST(LocationOf, AnAddressInNoModuleFailsWithTheSystemsCodeInBothForms) {
    int onTheStack = 0;
    // Neither a local variable nor null lies inside a mapped module. The casts give both entries
    // the one type that the initializer list needs.
    for (const void* address : {static_cast<const void*>(&onTheStack), static_cast<const void*>(nullptr)}) {
        ErrorCode error;
        EXPECT_TRUE(locationOf(address, error).text().empty());
        EXPECT_EQ(error.value(), moduleNotFound);
        try {
            locationOf(address);
            // ADD_FAILURE records the failure without returning, so the next address is still
            // tried.
            ADD_FAILURE() << "no exception for " << address;
        } catch (const SharedLibraryException& e) {
            EXPECT_EQ(e.getErrorCode().value(), moduleNotFound);
        }
    }
}

TEST(LibraryLocation, ABareNameGivesTheFileTheSystemFound) {
    // A bare name leaves the search to the system, so the test can know only the file name and not
    // the folder. Both names are in lower case already, so only the answer has to be folded.
    const std::string name = onWindows ? "kernel32.dll" : "libm.so.6";
    const SharedLibrary library = SharedLibrary::load(Path::fromUtf8(name));
    ErrorCode error;
    const std::filesystem::path file = fileOf(library.location(error));
    ASSERT_FALSE(error) << error.toString();
    EXPECT_TRUE(file.is_absolute()) << file;
    EXPECT_EQ(folded(file.filename().u8string()), name);
    EXPECT_TRUE(std::filesystem::exists(file)) << file;
}

// The system's own spelling of a file: no long-form prefix, its separators, case folded on Windows.
std::string spelling(const std::filesystem::path& file) {
    std::string text = file.u8string();
    // rfind from position 0 matches at the start only. The prefix has four characters, so
    // \\?\C:\t\a.dll becomes C:\t\a.dll.
    if (text.rfind(R"(\\?\)", 0) == 0) {
        text.erase(0, 4);
    }
    // On POSIX a backslash is an ordinary character in a file name, so separators are changed on
    // Windows only.
    if (onWindows) {
        std::replace(text.begin(), text.end(), '/', '\\');
    }
    return folded(text);
}

// Folders that take the name past Windows' classic 260 characters, or out of ASCII.
class FolderName : public ::testing::TestWithParam<std::string> {};

TEST_P(FolderName, ComesBackWholeFromBothQuestions) {
    TempDir dir;
    dir.makeFolders(GetParam());
    const auto file = dir.copy(pluginFixture(), GetParam() + "/libplugin-where.so");
    const SharedLibrary library = SharedLibrary::load(pathOf(file));
    ErrorCode error;
    const Path location = library.location(error);
    ASSERT_FALSE(error) << error.toString();
    EXPECT_EQ(spelling(fileOf(location)), spelling(file));
    EXPECT_EQ(spelling(fileOf(locationOf(library.findSymbol("fixture_add")))), spelling(file));
}

// The long name has 100 + 1 + 100 + 1 + 100 = 302 characters, past 260 before the temporary folder
// is counted, yet each step stays within the usual limit of 255 for one name. Test names allow
// only letters, digits and underscores, so they are chosen by index, and the order of the values
// matters.
INSTANTIATE_TEST_SUITE_P(
    Folders, FolderName,
    ::testing::Values(std::string(100, 'a') + "/" + std::string(100, 'b') + "/" + std::string(100, 'c'),
                      "Bibliothèk-€-😀"),
    [](const auto& row) { return row.index == 0 ? std::string("Long") : std::string("NonAscii"); });

// What a spelling of a load needs: the text to load, the one full path both questions must give,
// and what to do once it is loaded and once it is closed.
struct Layout {
    std::string load;
    std::string expected;
    // The defaults do nothing but must be there: calling an empty std::function throws.
    std::function<void()> afterLoad = [] {};
    std::function<void()> cleanUp = [] {};
};

std::string under(const TempDir& dir, const std::string& name) { return dir.path().u8string() + "/" + name; }

// A current folder deeper than PATH_MAX: its name is made one step at a time, as is its removal.
Layout deepFolder(const TempDir& dir) {
    const std::string step(200, 'd');
    // Each step adds 201 characters with its slash, so 22 steps add 4422, past Linux's PATH_MAX of
    // 4096, while a single name of 200 is still allowed.
    constexpr int steps = 22;
    std::filesystem::create_directory(dir.path() / "deep");
    std::filesystem::current_path(dir.path() / "deep");
    std::string expected = under(dir, "deep");
    for (int i = 0; i < steps; ++i) {
        std::filesystem::create_directory(step);
        // Entering each folder keeps the next call's argument short; the full path would be
        // refused as too long. The expected text is therefore summed alongside.
        std::filesystem::current_path(step);
        expected += "/" + step;
    }
    std::filesystem::copy_file(locationAtLoadFixture(), "libplugin-deep.so");
    // The clean-up starts in the deepest folder, so it must run before the current folder is
    // restored. It removes the file first, then 22 times steps up and removes the folder just
    // left, which is empty by then, and ends in "deep".
    return {"./libplugin-deep.so", expected + "/libplugin-deep.so", [] {},
            [step] {
                std::error_code ignored;
                std::filesystem::remove("libplugin-deep.so", ignored);
                for (int i = 0; i < steps; ++i) {
                    std::filesystem::current_path("..", ignored);
                    std::filesystem::remove(step, ignored);
                }
            }};
}

struct Spelling {
    const char* name;
    // Windows has no links a user can make, keeps a loaded file from being deleted, and limits
    // the current folder's length.
    bool posixOnly;
    // Puts the files in place and, for some rows, moves the current folder, so it has to run
    // before the load.
    std::function<Layout(const TempDir&)> lay;
};

const Spelling spellings[] = {
    {"DotSlash", false,
     [](const TempDir& dir) {
         dir.copy(locationAtLoadFixture(), "libplugin-dot.so");
         std::filesystem::current_path(dir.path());
         return Layout{"./libplugin-dot.so", under(dir, "libplugin-dot.so")};
     }},
    {"DotAndDotDot", false,
     [](const TempDir& dir) {
         dir.makeFolders("sub/inner");
         dir.copy(locationAtLoadFixture(), "sub/libplugin-up.so");
         std::filesystem::current_path(dir.path() / "sub" / "inner");
         // From sub/inner the two ".." steps reach the temporary folder, then sub, inner and ".."
         // lead back to sub, which leaves sub/libplugin-up.so.
         return Layout{"../../sub/./inner/.././libplugin-up.so", under(dir, "sub/libplugin-up.so")};
     }},
    {"AbsoluteWithDotDot", false,
     [](const TempDir& dir) {
         // The folder stays empty but must exist, because POSIX walks through sub before it takes
         // the "..".
         dir.makeFolders("sub");
         dir.copy(locationAtLoadFixture(), "libplugin-abs.so");
         return Layout{under(dir, "sub/./../libplugin-abs.so"), under(dir, "libplugin-abs.so")};
     }},
    {"Link", true,
     [](const TempDir& dir) {
         dir.copy(locationAtLoadFixture(), "libplugin-target.so");
         // A relative target is resolved from the link's own folder, not from the current one.
         std::filesystem::create_symlink("libplugin-target.so", dir.path() / "libplugin-link.so");
         return Layout{under(dir, "libplugin-link.so"), under(dir, "libplugin-link.so")};
     }},
    {"LinkToAFolder", true,
     [](const TempDir& dir) {
         dir.makeFolders("real");
         dir.copy(locationAtLoadFixture(), "real/libplugin-in.so");
         std::filesystem::create_directory_symlink("real", dir.path() / "linked");
         return Layout{under(dir, "linked/libplugin-in.so"), under(dir, "linked/libplugin-in.so")};
     }},
    {"DeletedFile", true,
     [](const TempDir& dir) {
         const auto file = dir.copy(locationAtLoadFixture(), "libplugin-gone.so");
         // On POSIX a mapping outlives its file's name, so the answer must still be the path of
         // the load though nothing is there any more.
         return Layout{file.u8string(), file.u8string(), [file] { std::filesystem::remove(file); }};
     }},
    {"LongCurrentFolder", true, deepFolder},
};

void PrintTo(const Spelling& row, std::ostream* out) { *out << row.name; }

class LoadSpelling : public ::testing::TestWithParam<Spelling> {};

// One answer per module, as Windows gives: the full path it was loaded by, without "." or ".."
// steps and with links as they were spelt, from both questions, and from the library itself while
// its constructor runs (a plugin looking for files beside itself), before its load has returned.
TEST_P(LoadSpelling, EveryQuestionGivesTheSameFullNormalisedPath) {
    if (GetParam().posixOnly && onWindows) {
        GTEST_SKIP() << "not possible on Windows";
    }
    TempDir dir;
    // Declared after dir, so it is destroyed first: the current folder is put back before the
    // temporary folder goes.
    const ScopedCurrentFolder restore(std::filesystem::current_path());
    const Layout layout = GetParam().lay(dir);
    {
        // The inner block closes the library before cleanUp removes its file.
        const SharedLibrary library = SharedLibrary::load(Path::fromUtf8(layout.load));
        layout.afterLoad();
        ErrorCode error;
        const Path location = library.location(error);
        ASSERT_FALSE(error) << error.toString();
        ErrorCode symbolError;
        const Path symbolLocation = locationOf(library.findSymbol("fixture_add"), symbolError);
        ASSERT_FALSE(symbolError) << symbolError.toString();
        const std::string atLoad = library.findFunction<const char*()>("fixture_location_at_load")();
        // Text is compared here, not file identity: equivalent would follow a link to its target
        // and accept the wrong answer, and it would fail for the deleted file.
        EXPECT_EQ(spelling(fileOf(location)), spelling(std::filesystem::u8path(layout.expected)));
        EXPECT_EQ(spelling(fileOf(symbolLocation)), spelling(std::filesystem::u8path(layout.expected)));
        EXPECT_EQ(spelling(std::filesystem::u8path(atLoad)), spelling(std::filesystem::u8path(layout.expected)));
    }
    layout.cleanUp();
}

INSTANTIATE_TEST_SUITE_P(Spellings, LoadSpelling, ::testing::ValuesIn(spellings),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(LibraryLocation, AnEmptyObjectOrAFailedLoadHasNoneInBothForms) {
    ErrorCode loadError;
    // The form with an ErrorCode returns an object even when the load fails; it must then answer
    // just as a default-built one does.
    const SharedLibrary failed = SharedLibrary::load(Path::fromUtf8("/nonexistent/libnope.so"), loadError);
    ASSERT_TRUE(loadError);
    const SharedLibrary empty;
    for (const SharedLibrary* library : {&failed, &empty}) {
        ErrorCode error;
        EXPECT_TRUE(library->location(error).text().empty());
        EXPECT_EQ(error.value(), invalidHandle);
        EXPECT_THROW(library->location(), SharedLibraryException);
    }
}

} // namespace
} // namespace storage::sharedlib
