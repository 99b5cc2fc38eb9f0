// The search-order table over the Linux stand-in, in the rows and folders where it imitates the
// system: a library loaded by its bare name through searchFlagsLoader(), with copies in the
// program's folder, the current folder, a PATH entry, an added folder and SetDllDirectory's. The
// stand-in's System32 is the system's own library folder, which a test cannot write; a dependency
// is the dynamic linker's to find here, whatever the flags, and so is a bare name under the
// standard search (the rows without a LOAD_LIBRARY_SEARCH_* flag), as Kernel32.h says.

#include "RestrictedSearchSupport.h"
#include "SearchOrderSupport.h"

#include <storage/sharedlib/DllDirectory.h>
#include <storage/sharedlib/Loaders.h>

#include <unistd.h>

#include <cstdlib>

namespace storage::sharedlib::testkit {
namespace {

constexpr SearchFlags librarySearch = SearchFlags::dllLoadDir | SearchFlags::applicationDir | SearchFlags::userDirs |
                                      SearchFlags::system32 | SearchFlags::defaultDirs;

// PATH names the folder first while the object lives; the stand-in's loads never read it.
class ScopedPathFront {
public:
    explicit ScopedPathFront(const std::filesystem::path& folder) {
        const char* previous = std::getenv("PATH");
        m_hadPath = previous != nullptr;
        m_previous = m_hadPath ? previous : "";
        ::setenv("PATH", (folder.string() + (m_hadPath ? ":" + m_previous : std::string())).c_str(), 1);
    }
    ~ScopedPathFront() {
        if (m_hadPath) {
            ::setenv("PATH", m_previous.c_str(), 1);
        } else {
            ::unsetenv("PATH");
        }
    }
    ScopedPathFront(const ScopedPathFront&) = delete;
    ScopedPathFront& operator=(const ScopedPathFront&) = delete;

private:
    bool m_hadPath = false;
    std::string m_previous;
};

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
    const ScopedCurrentFolder here(copies.folder(Candidate::currentFolder));
    const ScopedPathFront path(copies.folder(Candidate::pathEntry));
    const DllDirectory added = DllDirectory::add(pathOf(copies.folder(Candidate::addedFolder)));
    std::optional<ScopedSetDllDirectory> set;
    if (row.setDllDirectory) {
        set.emplace(copies.folder(Candidate::setDllDirectory));
    }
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
