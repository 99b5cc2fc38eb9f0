// The search-order table over the Linux stand-in, in the rows and folders where it imitates the
// system: a library loaded by its bare name through searchFlagsLoader(), with copies in the
// program's folder, the current folder, a PATH entry, an added folder and SetDllDirectory's. The
// stand-in's System32 is the system's own library folder, which a test cannot write; a dependency
// is the dynamic linker's to find here, whatever the flags, and so is a bare name under the
// standard search (the rows without a LOAD_LIBRARY_SEARCH_* flag), as Kernel32.h says.

#include "SearchOrderSupport.h"

#include <storage/sharedlib/Loaders.h>

#include <unistd.h>

namespace storage::sharedlib::testkit {
namespace {

constexpr SearchFlags librarySearch = SearchFlags::dllLoadDir | SearchFlags::applicationDir | SearchFlags::userDirs |
                                      SearchFlags::system32 | SearchFlags::defaultDirs;

bool plantableHere(Candidate candidate) {
    return candidate != Candidate::system32 && candidate != Candidate::windowsFolder &&
           candidate != Candidate::libraryFolder;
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

} // namespace
} // namespace storage::sharedlib::testkit
