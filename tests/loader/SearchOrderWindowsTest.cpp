// The search-order table under the system's own loader (Wine's here): a copy of one DLL planted in
// every folder a search may look in, loaded through searchFlagsLoader() with each row's flags, as a
// dependency of a library loaded by its absolute path and by its bare name, each load beside the
// copy diagnoseLoad names under the same flags.

#include "../diagnose/DiagnosisCases.h"
#include "RestrictedSearchSupport.h"
#include "SearchOrderSupport.h"

#include <storage/sharedlib/Loaders.h>

#include <kernel32/Kernel32.h>

#include <fstream>
#include <iostream>

namespace storage::sharedlib::testkit {
namespace {

// Fits GetSystemDirectoryW and GetWindowsDirectoryW, which share this signature and return the
// length written without the terminating null, so the path is cut to `length` and carries none of
// the buffer's zeros.
std::filesystem::path systemFolder(UINT(WINAPI* call)(LPWSTR, UINT)) {
    std::vector<WCHAR> buffer(MAX_PATH);
    const UINT length = call(buffer.data(), static_cast<UINT>(buffer.size()));
    return std::filesystem::path(std::wstring(buffer.data(), length));
}

// For messages: the path of the copy taken, or a text such as "failed with 126".
std::string where(const Taken& taken) {
    return taken.file ? taken.file->u8string() : "failed with " + std::to_string(taken.code);
}

// Adds the two system folders to the writable ones and writes an importer that needs this
// process's DLL name. The members depend on each other in declaration order: `copies` takes its
// name and folders from `dir`, and SetUp() needs both.
class SearchOrderUnderWine : public ::testing::TestWithParam<SearchOrderRow> {
protected:
    void SetUp() override {
        // The importer lies in the library's folder, so the copy planted there is the one beside
        // it, which rows with dllLoadDir or alteredSearchPath take first.
        importer = writeImporter(chainFile("searchorder/needswhich.dll"), copies.folder(Candidate::libraryFolder),
                                 copies.fileName());
    }

    // The dependency the importer took, by the module's own file name.
    Taken loadDependency(const std::shared_ptr<DynamicLoader>& loader) const {
        ErrorCode error;
        // Loading the importer makes the system resolve its dependency. A dependency that can't be
        // found fails this load, and that code is what ends a series in inTurn().
        SharedLibrary library = SharedLibrary::load(pathOf(importer), error, loader);
        if (error) {
            return Taken{std::nullopt, error.value()};
        }
        // 32768 wide characters is the longest path Windows handles, so the name is not cut short.
        std::vector<WCHAR> buffer(32768);
        // Finds the module already loaded under this base name, without adding a reference, so
        // nothing more has to be released. Were it not loaded, the null handle would give the
        // program's own file, which inTurn() reports as a copy from no planted folder.
        const HMODULE dependency = GetModuleHandleW(std::filesystem::u8path(copies.fileName()).c_str());
        const DWORD length = GetModuleFileNameW(dependency, buffer.data(), static_cast<DWORD>(buffer.size()));
        // Only after the name is read, since closing the importer lets its dependency go too. It
        // must be closed before returning: inTurn() checks that no copy stays mapped and then
        // deletes the one taken, which Windows refuses for a mapped DLL.
        library.close();
        return Taken{std::filesystem::path(std::wstring(buffer.data(), length)), 0};
    }

    TempDir dir;
    // Six writable folders and two system ones make eight, so inTurn() has up to nine rounds:
    // eight copies taken and the load that fails.
    const PlantedCopies copies{plantedDllName(dir.path()), [this] {
                                   auto folders = writableFolders(dir);
                                   folders[Candidate::system32] = systemFolder(&GetSystemDirectoryW);
                                   folders[Candidate::windowsFolder] = systemFolder(&GetWindowsDirectoryW);
                                   return folders;
                               }()};
    std::filesystem::path importer;
};

// Runs two series for each row, the dependency and then the bare name, and compares both the
// loader's order and the diagnosis' with the table.
TEST_P(SearchOrderUnderWine, TakesTheCopiesInTheRowsOrder) {
    const SearchOrderRow& row = GetParam();
    // Must outlive both series, since it holds the current folder, PATH entry and added folder
    // they search.
    const RowScene scene(row, copies);
    const auto loader = searchFlagsLoader(row.flags);
    const std::filesystem::path copy = chainFile("searchorder/kxwhich.dll");

    copies.plant(copy);
    const Order dependency = copies.inTurn([&] { return loadDependency(loader); },
                                           [&] { return diagnosedDependency(importer, copies.fileName(), row.flags); });
    // The first series deleted the copies it took. After DefaultDirs, for example, those in the
    // program's folder, the added folder and System32 are gone, so every folder is filled again.
    copies.plant(copy);
    const Order bareName = copies.inTurn([&] { return loadByName(loader, copies.fileName()); },
                                         [&] { return diagnosedByName(copies.fileName(), row.flags); });

    std::cout << row.name << ": a dependency from " << orderText(dependency.candidates) << ", then "
              << dependency.finalCode << " (the diagnosis: " << orderText(dependency.diagnosed)
              << "); by its bare name from " << orderText(bareName.candidates) << ", then " << bareName.finalCode
              << " (the diagnosis: " << orderText(bareName.diagnosed) << ")\n";
    // Compared as text, so that a failure prints folder names; an empty list reads "none".
    EXPECT_EQ(orderText(dependency.candidates), orderText(row.dependencyUnderWine));
    EXPECT_EQ(dependency.finalCode, 126);
    EXPECT_EQ(orderText(bareName.candidates), orderText(row.bareNameUnderWine));
    // A refused row fails in its first round with 87 and takes no copy; a row that searches ends
    // with 126 once its folders are used up.
    EXPECT_EQ(bareName.finalCode, row.bareNameRefusal != 0 ? row.bareNameRefusal : 126);
    EXPECT_EQ(orderText(dependency.diagnosed), orderText(row.dependencyDiagnosed));
    EXPECT_TRUE(dependency.diagnosedNoneAtTheEnd);
    EXPECT_EQ(orderText(bareName.diagnosed), orderText(row.bareNameDiagnosed));
    EXPECT_TRUE(bareName.diagnosedNoneAtTheEnd);
    if (row.bareNameRefusal != 0) {
        // inTurn() records that the diagnosis named no copy but not the code it gave, so the code
        // is asked for here.
        EXPECT_EQ(diagnosedByName(copies.fileName(), row.flags).code, row.bareNameRefusal);
    }
    if (row.bareNameRefusal != 0) {
        // The loader refuses, before the system, what the system itself refuses.
        SetLastError(ERROR_SUCCESS);
        // The row's flags go to the system as they are, so this also relies on SearchFlags having
        // the values of the Win32 flags. The rows with a refusal are those with dllLoadDir, which
        // needs a full path to take a folder from.
        EXPECT_EQ(
            LoadLibraryExW(std::filesystem::u8path(copies.fileName()).c_str(), nullptr, static_cast<DWORD>(row.flags)),
            nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(row.bareNameRefusal));
    }
}

// The row's name becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Rows, SearchOrderUnderWine, ::testing::ValuesIn(searchOrderRows()),
                         [](const auto& row) { return std::string(row.param.name); });

// A 32-bit copy of the right name ahead of the 64-bit one on the search path.
class WrongMachineCopy : public SearchOrderUnderWine {};

// A TEST_F has no row, so GetParam() must not be called here. plant() isn't called either: only
// the two PATH folders made below hold a copy.
TEST_F(WrongMachineCopy, IsPassedOverForTheNextCopyAndAloneFailsTheLoad) {
    if (!KX_DIAGNOSE_PE32) {
        GTEST_SKIP() << "no i686 MinGW compiler at configure time";
    }
    const std::filesystem::path first = dir.makeFolders("path-x86");
    const std::filesystem::path second = dir.makeFolders("path-x64");
    // The standard search looks in the current folder before PATH, so it is set to one without a
    // copy.
    const ScopedCurrentFolder here(copies.folder(Candidate::currentFolder));
    // Each goes to the front of PATH, so the one made last is searched first: path-x86, then
    // path-x64.
    const ScopedPathFront later(second);
    const ScopedPathFront earlier(first);
    const auto loader = searchFlagsLoader(SearchFlags::standard);
    const std::string& name = copies.fileName();
    std::filesystem::copy_file(chainFile("searchorder/x86/kxwhich.dll"), first / name);
    std::filesystem::copy_file(chainFile("searchorder/kxwhich.dll"), second / name);

    const LoadDiagnosis dependencyDiagnosis = diagnoseLoad(pathOf(importer), SearchFlags::standard);
    const LoadDiagnosis bareNameDiagnosis = diagnoseLoad(Path::fromUtf8(name), SearchFlags::standard);
    const Taken dependency = loadDependency(loader);
    const Taken bareName = loadByName(loader, name);
    // Leaves the 32-bit copy alone for the second half. Both loads above have closed their
    // libraries, so the file can be deleted.
    std::filesystem::remove(second / name);
    const LoadDiagnosis dependencyAloneDiagnosis = diagnoseLoad(pathOf(importer), SearchFlags::standard);
    const LoadDiagnosis bareNameAloneDiagnosis = diagnoseLoad(Path::fromUtf8(name), SearchFlags::standard);
    const Taken dependencyAlone = loadDependency(loader);
    const Taken bareNameAlone = loadByName(loader, name);

    std::cout << "a 32-bit copy first on PATH, a 64-bit one second: the dependency " << where(dependency)
              << ", the bare name " << where(bareName) << "; the 32-bit copy alone: the dependency "
              << where(dependencyAlone) << ", the bare name " << where(bareNameAlone) << '\n';
    ASSERT_TRUE(dependency.file && bareName.file);
    std::error_code ignored;
    // Compares the folders themselves, not their spelling, which may differ between the loader's
    // path and the test's.
    EXPECT_TRUE(std::filesystem::equivalent(dependency.file->parent_path(), second, ignored)) << where(dependency);
    EXPECT_TRUE(std::filesystem::equivalent(bareName.file->parent_path(), second, ignored)) << where(bareName);
    // Wine calls a dependency that is there but 32-bit missing, and the library itself no image.
    EXPECT_EQ(dependencyAlone.code, 126);
    EXPECT_EQ(bareNameAlone.code, 193);

    // The diagnosis takes the same copies, and names the one it passed over.
    std::cout << "the diagnosis: " << dependencyDiagnosis.text() << "; " << bareNameDiagnosis.text()
              << "; the 32-bit copy alone: " << dependencyAloneDiagnosis.text() << "; " << bareNameAloneDiagnosis.text()
              << '\n';
    const std::string passed = (first / name).u8string() + " is for x86, passed over";
    for (const LoadDiagnosis* d : {&dependencyDiagnosis, &bareNameDiagnosis}) {
        // nothingFound means no reason for a failure was found, not that the DLL is missing: the
        // tree checked below names the copy in `second`.
        EXPECT_EQ(d->kind, LoadDiagnosis::Kind::nothingFound) << d->text();
        EXPECT_NE(d->text().find(passed), std::string::npos) << d->text();
    }
    // The importer and its one dependency; asserted because tree[1] is read next.
    ASSERT_EQ(dependencyDiagnosis.tree.size(), 2U);
    EXPECT_TRUE(std::filesystem::equivalent(std::filesystem::u8path(dependencyDiagnosis.tree[1].file).parent_path(),
                                            second, ignored))
        << dependencyDiagnosis.tree[1].file;
    ASSERT_EQ(dependencyDiagnosis.tree[1].passedOver.size(), 1U);
    EXPECT_EQ(dependencyDiagnosis.tree[1].passedOver[0].why, "for x86");
    EXPECT_EQ(dependencyAloneDiagnosis.kind, LoadDiagnosis::Kind::wrongMachine) << dependencyAloneDiagnosis.text();
    EXPECT_EQ(bareNameAloneDiagnosis.kind, LoadDiagnosis::Kind::wrongMachine) << bareNameAloneDiagnosis.text();
}

// A copy that is no PE image ahead of the 64-bit one: Wine's loader stops there (193 for the name,
// 126 for the dependency), and so does the diagnosis.
TEST_F(WrongMachineCopy, ACopyThatIsNoImageEndsTheSearch) {
    const std::filesystem::path first = dir.makeFolders("path-text");
    const std::filesystem::path second = dir.makeFolders("path-x64");
    const ScopedCurrentFolder here(copies.folder(Candidate::currentFolder));
    const ScopedPathFront later(second);
    const ScopedPathFront earlier(first);
    const std::string& name = copies.fileName();
    // The temporary stream closes at the end of the statement, so the text is on disk before
    // anything searches for it.
    std::ofstream(first / name) << "no image";
    std::filesystem::copy_file(chainFile("searchorder/kxwhich.dll"), second / name);
    const auto loader = searchFlagsLoader(SearchFlags::standard);
    const LoadDiagnosis dependencyDiagnosis = diagnoseLoad(pathOf(importer), SearchFlags::standard);
    const LoadDiagnosis bareNameDiagnosis = diagnoseLoad(Path::fromUtf8(name), SearchFlags::standard);
    const Taken dependency = loadDependency(loader);
    const Taken bareName = loadByName(loader, name);
    std::cout << "a text file first on PATH, a 64-bit copy second: the dependency " << where(dependency)
              << ", the bare name " << where(bareName) << "; the diagnosis: " << dependencyDiagnosis.text() << "; "
              << bareNameDiagnosis.text() << '\n';
    // The 64-bit copy in `second` is still there, unlike in the test above when its loads fail, so
    // these codes show that the search never went on to it.
    EXPECT_EQ(dependency.code, 126);
    EXPECT_EQ(bareName.code, 193);
    EXPECT_EQ(dependencyDiagnosis.kind, LoadDiagnosis::Kind::notPeImage) << dependencyDiagnosis.text();
    EXPECT_EQ(bareNameDiagnosis.kind, LoadDiagnosis::Kind::notPeImage) << bareNameDiagnosis.text();
}

} // namespace
} // namespace storage::sharedlib::testkit
