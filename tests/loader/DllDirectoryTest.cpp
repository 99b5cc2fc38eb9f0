#include <storage/sharedlib/DllDirectory.h>
#include <storage/sharedlib/Loaders.h>
#include <storage/sharedlib/SharedLibrary.h>
#include <storage/sharedlib/SharedLibraryException.h>

#include "../support/Fixtures.h"
#include "../support/Platform.h"
#include "RestrictedSearchSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace storage::sharedlib::testkit {
namespace {

using ::testing::ElementsAre;

std::vector<std::string> heldTexts() {
    std::vector<std::string> texts;
    for (const Path& folder : DllDirectory::heldFolders()) {
        texts.push_back(folder.utf8());
    }
    return texts;
}

class AddedFolder : public ::testing::Test {
protected:
    void SetUp() override {
        first = dir.makeFolders("first");
        second = dir.makeFolders("second");
        dir.copy(pluginFixture(), "first/" + name);
    }

    // Loads the copy by its bare name from the added folders alone; the code when it fails.
    int loadByName() const {
        ErrorCode error;
        SharedLibrary library =
            SharedLibrary::load(Path::fromUtf8(name), error, searchFlagsLoader(SearchFlags::userDirs));
        return error.value();
    }

    TempDir dir;
    std::filesystem::path first;
    std::filesystem::path second;
    const std::string name = libraryFile("kxdlldir-" + dir.path().filename().u8string());
};

TEST_F(AddedFolder, IsSearchedAndListedUntilRemoved) {
    EXPECT_EQ(loadByName(), 126);
    DllDirectory added = DllDirectory::add(pathOf(first));
    EXPECT_TRUE(added);
    EXPECT_EQ(added.folder().utf8(), pathOf(first).utf8());
    EXPECT_EQ(loadByName(), 0);
    EXPECT_THAT(heldTexts(), ElementsAre(pathOf(first).utf8()));
    added.remove();
    EXPECT_FALSE(added);
    EXPECT_TRUE(added.folder().text().empty());
    EXPECT_EQ(loadByName(), 126);
    EXPECT_TRUE(heldTexts().empty());
    // Removing an empty object does nothing, in either form.
    ErrorCode error;
    added.remove(error);
    EXPECT_FALSE(error);
    added.remove();
}

TEST_F(AddedFolder, LeavesTheSearchWhenTheObjectGoes) {
    {
        const DllDirectory added = DllDirectory::add(pathOf(first));
        EXPECT_EQ(loadByName(), 0);
    }
    EXPECT_EQ(loadByName(), 126);
    EXPECT_TRUE(heldTexts().empty());
}

TEST_F(AddedFolder, FoldersAreListedNewestFirstAsTheSystemSearchesThem) {
    const DllDirectory older = DllDirectory::add(pathOf(first));
    DllDirectory newer = DllDirectory::add(pathOf(second));
    const DllDirectory again = DllDirectory::add(pathOf(first));
    EXPECT_THAT(heldTexts(), ElementsAre(pathOf(first).utf8(), pathOf(second).utf8(), pathOf(first).utf8()));
    newer.remove();
    EXPECT_THAT(heldTexts(), ElementsAre(pathOf(first).utf8(), pathOf(first).utf8()));
}

TEST_F(AddedFolder, OneFolderAddedTwiceStaysUntilBothObjectsLetGo) {
    DllDirectory one = DllDirectory::add(pathOf(first));
    DllDirectory two = DllDirectory::add(pathOf(first));
    one.remove();
    EXPECT_EQ(loadByName(), 0);
    two.remove();
    EXPECT_EQ(loadByName(), 126);
}

TEST_F(AddedFolder, MovingHandsTheFolderOnAndAssigningOverRemovesTheOldOne) {
    DllDirectory added = DllDirectory::add(pathOf(first));
    DllDirectory moved = std::move(added);
    EXPECT_FALSE(added); // NOLINT(bugprone-use-after-move): a moved-from object is empty
    EXPECT_TRUE(moved);
    EXPECT_THAT(heldTexts(), ElementsAre(pathOf(first).utf8()));
    moved = DllDirectory::add(pathOf(second));
    EXPECT_THAT(heldTexts(), ElementsAre(pathOf(second).utf8()));
    EXPECT_EQ(loadByName(), 126);
    moved = DllDirectory();
    EXPECT_TRUE(heldTexts().empty());
}

struct RefusedCase {
    const char* name;
    std::string folder; // FOLDER stands for an existing folder
    int code;
    friend void PrintTo(const RefusedCase& c, std::ostream* out) { *out << c.name; }
};

class RefusedFolder : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedFolder, GivesItsCodeInBothFormsAndAddsNothing) {
    const TempDir dir;
    std::string text = GetParam().folder;
    if (const std::size_t at = text.find("FOLDER"); at != std::string::npos) {
        text.replace(at, 6, pathOf(dir.path()).utf8());
    }
    const Path folder(Path::fromUtf8(text).text());
    ErrorCode error;
    const DllDirectory added = DllDirectory::add(folder, error);
    EXPECT_FALSE(added);
    EXPECT_EQ(error.value(), GetParam().code) << error.toString();
    EXPECT_TRUE(heldTexts().empty());
    try {
        (void)DllDirectory::add(folder);
        ADD_FAILURE() << "nothing thrown";
    } catch (const SharedLibraryException& e) {
        EXPECT_EQ(e.getErrorCode().value(), GetParam().code);
        const auto* path = boost::get_error_info<errinfo::LibraryPath>(dynamic_cast<const boost::exception&>(e));
        ASSERT_NE(path, nullptr);
        EXPECT_EQ(*path, folder.text());
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, RefusedFolder,
                         ::testing::Values(RefusedCase{"Empty", "", 87}, RefusedCase{"Relative", "plugins", 87},
                                           RefusedCase{"Missing", "FOLDER/absent", 2},
                                           RefusedCase{"NulInside", std::string("FOLDER\0/elsewhere", 17), 123}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(AddedFolder, RemovedFromManyThreadsAtOnceItIsRemovedOnce) {
    for (int round = 0; round < 20; ++round) {
        DllDirectory added = DllDirectory::add(pathOf(first));
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&added, &go] {
                while (!go.load()) {
                }
                ErrorCode error;
                added.remove(error);
                EXPECT_FALSE(error) << error.toString();
            });
        }
        go = true;
        for (std::thread& thread : threads) {
            thread.join();
        }
        EXPECT_FALSE(added);
    }
    EXPECT_TRUE(heldTexts().empty());
    EXPECT_EQ(loadByName(), 126);
}

TEST_F(AddedFolder, ThreadsAddAndRemoveFoldersOfTheirOwnAtOnce) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([this, t] {
            const Path folder = pathOf(t % 2 == 0 ? first : second);
            for (int i = 0; i < 100; ++i) {
                DllDirectory added = DllDirectory::add(folder);
                EXPECT_FALSE(DllDirectory::heldFolders().empty());
                DllDirectory handedOn = std::move(added);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_TRUE(heldTexts().empty());
}

} // namespace
} // namespace storage::sharedlib::testkit
