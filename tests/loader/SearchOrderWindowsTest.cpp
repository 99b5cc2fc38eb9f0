// The search-order table under the system's own loader (Wine's here): a copy of one DLL planted in
// every folder a search may look in, loaded through searchFlagsLoader() with each row's flags, as a
// dependency of a library loaded by its absolute path and by its bare name.

#include "../diagnose/DiagnosisCases.h"
#include "RestrictedSearchSupport.h"
#include "SearchOrderSupport.h"

#include <storage/sharedlib/Loaders.h>

#include <kernel32/Kernel32.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>

namespace storage::sharedlib::testkit {
namespace {

// The copies go into System32, the Windows folder and the program's folder too, which every test
// process shares: each process plants a name of its own, which its importer is patched to need.
std::string processDllName() {
    char name[16];
    std::snprintf(name, sizeof name, "kx%05lx.dll", static_cast<unsigned long>(GetCurrentProcessId() & 0xFFFFFU));
    return name;
}

std::filesystem::path systemFolder(UINT(WINAPI* call)(LPWSTR, UINT)) {
    std::vector<WCHAR> buffer(MAX_PATH);
    const UINT length = call(buffer.data(), static_cast<UINT>(buffer.size()));
    return std::filesystem::path(std::wstring(buffer.data(), length));
}

// The importer, in `folder`, needing `dllName` in place of the name it was linked with.
std::filesystem::path writeImporter(const std::filesystem::path& folder, const std::string& dllName) {
    std::ifstream in(chainFile("searchorder/needswhich.dll"), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string linked = "kxwhich.dll";
    const std::size_t at = bytes.find(linked);
    if (at == std::string::npos || bytes.find(linked, at + 1) != std::string::npos || dllName.size() != linked.size()) {
        throw std::runtime_error("the importer does not name kxwhich.dll exactly once");
    }
    bytes.replace(at, linked.size(), dllName);
    const std::filesystem::path file = folder / "needswhich.dll";
    std::ofstream(file, std::ios::binary) << bytes;
    return file;
}

std::string where(const Taken& taken) {
    return taken.file ? taken.file->u8string() : "failed with " + std::to_string(taken.code);
}

class SearchOrderUnderWine : public ::testing::TestWithParam<SearchOrderRow> {
protected:
    void SetUp() override { importer = writeImporter(copies.folder(Candidate::libraryFolder), copies.fileName()); }

    // The dependency the importer took, by the module's own file name.
    Taken loadDependency(const std::shared_ptr<DynamicLoader>& loader) const {
        ErrorCode error;
        SharedLibrary library = SharedLibrary::load(pathOf(importer), error, loader);
        if (error) {
            return Taken{std::nullopt, error.value()};
        }
        std::vector<WCHAR> buffer(32768);
        const HMODULE dependency = GetModuleHandleW(std::filesystem::u8path(copies.fileName()).c_str());
        const DWORD length = GetModuleFileNameW(dependency, buffer.data(), static_cast<DWORD>(buffer.size()));
        library.close();
        return Taken{std::filesystem::path(std::wstring(buffer.data(), length)), 0};
    }

    TempDir dir;
    const PlantedCopies copies{processDllName(),
                               {{Candidate::libraryFolder, dir.makeFolders("lib")},
                                {Candidate::programFolder, programFolder()},
                                {Candidate::system32, systemFolder(&GetSystemDirectoryW)},
                                {Candidate::windowsFolder, systemFolder(&GetWindowsDirectoryW)},
                                {Candidate::currentFolder, dir.makeFolders("current")},
                                {Candidate::pathEntry, dir.makeFolders("path")},
                                {Candidate::addedFolder, dir.makeFolders("added")},
                                {Candidate::setDllDirectory, dir.makeFolders("set")}}};
    std::filesystem::path importer;
};

TEST_P(SearchOrderUnderWine, TakesTheCopiesInTheRowsOrder) {
    const SearchOrderRow& row = GetParam();
    const RowScene scene(row, copies);
    const auto loader = searchFlagsLoader(row.flags);
    const std::filesystem::path copy = chainFile("searchorder/kxwhich.dll");

    copies.plant(copy);
    const Order dependency = copies.inTurn([&] { return loadDependency(loader); });
    copies.plant(copy);
    const Order bareName = copies.inTurn([&] { return loadByName(loader, copies.fileName()); });

    std::cout << row.name << ": a dependency from " << orderText(dependency.candidates) << ", then "
              << dependency.finalCode << "; by its bare name from " << orderText(bareName.candidates) << ", then "
              << bareName.finalCode << '\n';
    EXPECT_EQ(orderText(dependency.candidates), orderText(row.dependencyUnderWine));
    EXPECT_EQ(dependency.finalCode, 126);
    EXPECT_EQ(orderText(bareName.candidates), orderText(row.bareNameUnderWine));
    EXPECT_EQ(bareName.finalCode, row.bareNameRefusal != 0 ? row.bareNameRefusal : 126);
    if (row.bareNameRefusal != 0) {
        // The loader refuses, before the system, what the system itself refuses.
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(
            LoadLibraryExW(std::filesystem::u8path(copies.fileName()).c_str(), nullptr, static_cast<DWORD>(row.flags)),
            nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(row.bareNameRefusal));
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, SearchOrderUnderWine, ::testing::ValuesIn(searchOrderRows()),
                         [](const auto& row) { return std::string(row.param.name); });

// A 32-bit copy of the right name ahead of the 64-bit one on the search path.
class WrongMachineCopy : public SearchOrderUnderWine {};

TEST_F(WrongMachineCopy, IsPassedOverForTheNextCopyAndAloneFailsTheLoad) {
    if (!KX_DIAGNOSE_PE32) {
        GTEST_SKIP() << "no i686 MinGW compiler at configure time";
    }
    const std::filesystem::path first = dir.makeFolders("path-x86");
    const std::filesystem::path second = dir.makeFolders("path-x64");
    const ScopedCurrentFolder here(copies.folder(Candidate::currentFolder));
    const ScopedPathFront later(second);
    const ScopedPathFront earlier(first);
    const auto loader = searchFlagsLoader(SearchFlags::standard);
    const std::string& name = copies.fileName();
    std::filesystem::copy_file(chainFile("searchorder/x86/kxwhich.dll"), first / name);
    std::filesystem::copy_file(chainFile("searchorder/kxwhich.dll"), second / name);

    const Taken dependency = loadDependency(loader);
    const Taken bareName = loadByName(loader, name);
    std::filesystem::remove(second / name);
    const Taken dependencyAlone = loadDependency(loader);
    const Taken bareNameAlone = loadByName(loader, name);

    std::cout << "a 32-bit copy first on PATH, a 64-bit one second: the dependency " << where(dependency)
              << ", the bare name " << where(bareName) << "; the 32-bit copy alone: the dependency "
              << where(dependencyAlone) << ", the bare name " << where(bareNameAlone) << '\n';
    ASSERT_TRUE(dependency.file && bareName.file);
    std::error_code ignored;
    EXPECT_TRUE(std::filesystem::equivalent(dependency.file->parent_path(), second, ignored)) << where(dependency);
    EXPECT_TRUE(std::filesystem::equivalent(bareName.file->parent_path(), second, ignored)) << where(bareName);
    // Wine calls a dependency that is there but 32-bit missing, and the library itself no image.
    EXPECT_EQ(dependencyAlone.code, 126);
    EXPECT_EQ(bareNameAlone.code, 193);
}

} // namespace
} // namespace storage::sharedlib::testkit
