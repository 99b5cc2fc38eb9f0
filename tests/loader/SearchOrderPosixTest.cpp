// The search-order table over the Linux stand-in, in the rows and folders where it imitates the
// system: a library loaded by its bare name through searchFlagsLoader(), with copies in the
// program's folder, the current folder, a PATH entry, an added folder and SetDllDirectory's. The
// stand-in's System32 is the system's own library folder, which a test cannot write; a dependency
// is the dynamic linker's to find here, whatever the flags, and so is a bare name under the
// standard search (the rows without a LOAD_LIBRARY_SEARCH_* flag), as Kernel32.h says. The
// diagnosis follows Windows' rules whatever the system: every row's copies, as a dependency and by
// the bare name, MinGW-built copies planted in every folder a test can write.

#include "../diagnose/DiagnosisCases.h"
#include "SearchOrderSupport.h"

#include <storage/sharedlib/Loaders.h>

#include <unistd.h>

namespace storage::sharedlib::testkit {
namespace {

constexpr SearchFlags librarySearch = SearchFlags::dllLoadDir | SearchFlags::applicationDir | SearchFlags::userDirs |
                                      SearchFlags::system32 | SearchFlags::defaultDirs;

bool writableHere(Candidate candidate) {
    return candidate != Candidate::system32 && candidate != Candidate::windowsFolder;
}

bool plantableHere(Candidate candidate) { return writableHere(candidate) && candidate != Candidate::libraryFolder; }

std::vector<Candidate> onlyWritable(const std::vector<Candidate>& order) {
    std::vector<Candidate> kept;
    std::copy_if(order.begin(), order.end(), std::back_inserter(kept), writableHere);
    return kept;
}

class SearchOrderOverTheStandIn : public ::testing::TestWithParam<SearchOrderRow> {
protected:
    TempDir dir;
    const PlantedCopies copies{"libkxsearch-order-" + std::to_string(::getpid()) + ".so",
                               {{Candidate::programFolder, programFolder()},
                                {Candidate::currentFolder, dir.makeFolders("current")},
                                {Candidate::pathEntry, dir.makeFolders("path")},
                                {Candidate::addedFolder, dir.makeFolders("added")},
                                {Candidate::setDllDirectory, dir.makeFolders("set")}}};
};

TEST_P(SearchOrderOverTheStandIn, TakesTheCopiesWinesLoaderTakesByTheBareName) {
    const SearchOrderRow& row = GetParam();
    if ((row.flags & librarySearch) == SearchFlags::standard) {
        GTEST_SKIP() << "the standard search for a bare name is the dynamic linker's here";
    }
    const RowScene scene(row, copies);
    const auto loader = searchFlagsLoader(row.flags);

    copies.plant(pluginFixture());
    const Order taken = copies.inTurn([&] { return loadByName(loader, copies.fileName()); });

    std::vector<Candidate> expected;
    std::copy_if(row.bareNameUnderWine.begin(), row.bareNameUnderWine.end(), std::back_inserter(expected),
                 plantableHere);
    EXPECT_EQ(orderText(taken.candidates), orderText(expected));
    EXPECT_EQ(taken.finalCode, row.bareNameRefusal != 0 ? row.bareNameRefusal : 126);
}

INSTANTIATE_TEST_SUITE_P(Rows, SearchOrderOverTheStandIn, ::testing::ValuesIn(searchOrderRows()),
                         [](const auto& row) { return std::string(row.param.name); });

class DiagnosisOverTheStandIn : public ::testing::TestWithParam<SearchOrderRow> {
protected:
    void SetUp() override {
        if (std::string(KX_DIAGNOSE_CHAINS).empty()) {
            GTEST_SKIP() << "no x86-64 MinGW compiler at configure time to build the table's DLLs";
        }
        importer = writeImporter(chainFile("searchorder/needswhich.dll"), copies.folder(Candidate::libraryFolder),
                                 copies.fileName());
    }

    TempDir dir;
    const PlantedCopies copies{plantedDllName(dir.path()), writableFolders(dir)};
    std::filesystem::path importer;
};

// Each copy the diagnosis names is removed before the next diagnosis, as each copy a load takes is.
TEST_P(DiagnosisOverTheStandIn, NamesTheCopiesWinesLoaderTakes) {
    const SearchOrderRow& row = GetParam();
    const RowScene scene(row, copies);
    const std::filesystem::path copy = chainFile("searchorder/kxwhich.dll");

    copies.plant(copy);
    const Order dependency = copies.inTurn([&] { return diagnosedDependency(importer, copies.fileName(), row.flags); });
    copies.plant(copy);
    const Order bareName = copies.inTurn([&] { return diagnosedByName(copies.fileName(), row.flags); });

    EXPECT_EQ(orderText(dependency.candidates), orderText(onlyWritable(row.dependencyDiagnosed)));
    EXPECT_EQ(dependency.finalCode, 126);
    EXPECT_EQ(orderText(bareName.candidates), orderText(onlyWritable(row.bareNameDiagnosed)));
    EXPECT_EQ(bareName.finalCode, row.bareNameRefusal != 0 ? row.bareNameRefusal : 126);
}

INSTANTIATE_TEST_SUITE_P(Rows, DiagnosisOverTheStandIn, ::testing::ValuesIn(searchOrderRows()),
                         [](const auto& row) { return std::string(row.param.name); });

} // namespace
} // namespace storage::sharedlib::testkit
