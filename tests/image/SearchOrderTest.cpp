// The search order as data, built from the rules and the process state the system reads: each place
// once, at its first place, with its reason, in the order Wine's loader went through them (the
// search-order table, tests/loader/SearchOrderTable.h, checks the same orders against the loader);
// and the folders the rules leave out, with what the other rules make of a copy there.

#include "image/SearchOrder.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace storage::sharedlib::testkit {
namespace {

using F = SearchFlags;

image::SearchState state() {
    image::SearchState s;
    s.programFolder = "/app";
    s.system32 = "/win/system32";
    s.windowsFolder = "/win";
    s.currentFolder = "/cwd";
    // As Wine's default PATH starts: System32 and the Windows folder again, then an empty part, a
    // folder of its own, System32 written otherwise, and that folder again.
    s.path = {"/win/system32", "/win", "", "/p", "/WIN/System32/", "/p"};
    s.addedFolders = {"/newer", "/older"};
    return s;
}

std::string describe(const image::SearchFolder& place) {
    SearchedFolder shown;
    shown.reason = place.reason;
    shown.pathEntry = place.pathEntry;
    return (place.folder.empty() ? std::string("-") : place.folder.generic_u8string()) + " " + shown.reasonText();
}

struct OrderCase {
    const char* name;
    SearchFlags flags;
    // The library's folder, for a library given by its full path.
    const char* library;
    bool safeMode;
    const char* dllDirectory;
    std::vector<std::string> order;
    std::vector<std::string> elsewhere;
};

void PrintTo(const OrderCase& c, std::ostream* out) { *out << c.name; }

const std::string program = "/app the program's folder";
const std::string system32 = "/win/system32 System32";
const std::string system16 = "/win/System the 16-bit system folder";
const std::string windowsFolder = "/win the Windows folder";
const std::string current = "/cwd the current folder";
const std::string path4 = "/p PATH entry 4";
const std::string library = "/lib the library's folder";
const std::string others = "- added by AddDllDirectory elsewhere";
const std::string newer = "/newer added by AddDllDirectory";
const std::string older = "/older added by AddDllDirectory";
const std::string set = "/set SetDllDirectory's folder";

std::vector<OrderCase> orderCases() {
    return {
        {"Standard",
         F::standard,
         "/lib",
         true,
         "",
         {program, system32, system16, windowsFolder, current, path4},
         {library}},
        {"StandardWithoutSafeSearchMode",
         F::standard,
         "/lib",
         false,
         "",
         {program, current, system32, system16, windowsFolder, path4},
         {library}},
        {"StandardWithSetDllDirectory",
         F::standard,
         "/lib",
         true,
         "/set",
         {program, set, system32, system16, windowsFolder, path4},
         {library, current}},
        {"StandardWithSetDllDirectoryWithoutSafeSearchMode",
         F::standard,
         "",
         false,
         "/set",
         {program, set, system32, system16, windowsFolder, path4},
         {current}},
        {"AlteredForAFullPath",
         F::alteredSearchPath,
         "/lib",
         true,
         "",
         {library, system32, system16, windowsFolder, current, path4},
         {program}},
        {"AlteredForAName",
         F::alteredSearchPath,
         "",
         true,
         "",
         {program, system32, system16, windowsFolder, current, path4},
         {}},
        {"UserDirs",
         F::userDirs,
         "",
         true,
         "/set",
         {newer, older, others, set},
         {program, current, "/win/system32 PATH entry 1", "/win PATH entry 2", path4}},
        {"DefaultDirs",
         F::defaultDirs,
         "/lib",
         true,
         "",
         {program, newer, older, others, system32},
         {library, current, "/win PATH entry 2", path4}},
        {"Restricted",
         F::dllLoadDir | F::defaultDirs,
         "/lib",
         true,
         "/set",
         {library, program, newer, older, others, set, system32},
         {current, "/win PATH entry 2", path4}},
        {"RestrictedForAName",
         F::applicationDir | F::system32,
         "",
         true,
         "",
         {program, system32},
         {current, "/win PATH entry 2", path4}},
        {"DllLoadDirAndSystem32",
         F::dllLoadDir | F::system32,
         "/lib",
         true,
         "",
         {library, system32},
         {program, current, "/win PATH entry 2", path4}},
    };
}

class SearchOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(SearchOrder, ListsEachPlaceOnceWithItsReason) {
    const OrderCase& c = GetParam();
    image::SearchState s = state();
    s.safeSearchMode = c.safeMode;
    s.dllDirectory = c.dllDirectory;
    const image::SearchRules rules = image::searchRules(c.flags, c.library, s, "the rules");
    std::vector<std::string> order;
    for (const image::SearchFolder& place : rules.folders) {
        EXPECT_NE(place.reason, SearchedFolder::Reason::unstated);
        order.push_back(describe(place));
    }
    EXPECT_EQ(order, c.order);
    std::vector<std::string> elsewhere;
    for (const image::SearchRules::Elsewhere& place : rules.elsewhere) {
        elsewhere.push_back(describe(place.folder));
    }
    EXPECT_EQ(elsewhere, c.elsewhere);
}

INSTANTIATE_TEST_SUITE_P(Rules, SearchOrder, ::testing::ValuesIn(orderCases()),
                         [](const auto& row) { return std::string(row.param.name); });

// What the other rules make of a copy in a folder these leave out: the program's folder is a fix
// either loader finds, the library's one the restricted loader finds, the current folder and PATH
// only planted copies.
TEST(SearchOrderElsewhere, SaysWhichRulesFindACopyAndWhichCopiesArePlanted) {
    const image::SearchRules rules = image::searchRules(F::system32, "/lib", state(), "the rules");
    ASSERT_EQ(rules.elsewhere.size(), 5U);
    const auto& lib = rules.elsewhere[0];
    EXPECT_TRUE(!lib.plainRulesFindIt && lib.restrictedRulesFindIt && !lib.planted);
    const auto& app = rules.elsewhere[1];
    EXPECT_TRUE(app.plainRulesFindIt && app.restrictedRulesFindIt && !app.planted);
    for (std::size_t i = 2; i < rules.elsewhere.size(); ++i) {
        const auto& planted = rules.elsewhere[i];
        EXPECT_TRUE(planted.plainRulesFindIt && !planted.restrictedRulesFindIt && planted.planted)
            << describe(planted.folder);
    }
    image::SearchState withDllDirectory = state();
    withDllDirectory.dllDirectory = "/set";
    const image::SearchRules plain = image::searchRules(F::standard, "", withDllDirectory, "the plain rules");
    ASSERT_EQ(plain.elsewhere.size(), 1U);
    EXPECT_EQ(describe(plain.elsewhere[0].folder), current);
    EXPECT_FALSE(plain.elsewhere[0].plainRulesFindIt);
    EXPECT_TRUE(plain.elsewhere[0].planted);
}

} // namespace
} // namespace storage::sharedlib::testkit
