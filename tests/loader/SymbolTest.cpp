#include <storage/sharedlib/Loaders.h>
#include <storage/sharedlib/SharedLibrary.h>
#include <storage/sharedlib/SharedLibraryException.h>

#include "../support/CapturingSink.h"
#include "../support/Fixtures.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <ostream>
#include <thread>
#include <type_traits>
#include <vector>

namespace storage::sharedlib {
namespace {

using testkit::isMapped;
using testkit::pathOf;
using testkit::pluginFixture;
using testkit::TempDir;

static_assert(std::is_nothrow_copy_constructible_v<Symbol<int(int)>> && std::is_nothrow_move_assignable_v<Symbol<int>>);
static_assert(!std::is_convertible_v<Symbol<int>, bool>);
static_assert(std::is_same_v<decltype(std::declval<Symbol<int(int, int)>>()(1, 2)), int>);
static_assert(std::is_same_v<decltype(*std::declval<Symbol<const int>>()), const int&>);

// How the SharedLibrary that made a Symbol lets go of its library.
struct Release {
    const char* name;
    std::function<void(SharedLibrary&)> apply;
    bool staysMapped;
};

// What a Symbol of each kind is used for while it alone holds the library.
struct Kind {
    const char* name;
    std::function<std::function<int()>(const SharedLibrary&)> import;
};

const Release releases[] = {
    {"Close", [](SharedLibrary& library) { library.close(); }, false},
    {"MoveAssignOver", [](SharedLibrary& library) { library = SharedLibrary(); }, false},
    {"Destroy", [](SharedLibrary& library) { const SharedLibrary gone = std::move(library); }, false},
    {"Detach",
     [](SharedLibrary& library) {
         library.detach();
         library.close();
     },
     true},
};

const Kind kinds[] = {
    {"Function",
     [](const SharedLibrary& library) -> std::function<int()> {
         Symbol<int(int, int)> add = library.importSymbol<int(int, int)>("fixture_add");
         return [add] { return add(40, 2); };
     }},
    {"Data",
     [](const SharedLibrary& library) -> std::function<int()> {
         Symbol<int> counter = library.importSymbol<int>("fixture_counter");
         *counter = 42;
         return [counter] { return *counter; };
     }},
};

void PrintTo(const Kind& kind, std::ostream* out) { *out << kind.name; }
void PrintTo(const Release& release, std::ostream* out) { *out << release.name; }

class SymbolKeepsItsLibrary : public ::testing::TestWithParam<std::tuple<Kind, Release>> {
protected:
    TempDir dir;
};

TEST_P(SymbolKeepsItsLibrary, UntilTheLastCopyGoes) {
    const auto& [kind, release] = GetParam();
    const auto file = dir.copy(pluginFixture(), std::string("libplugin-symbol-") + kind.name + release.name + ".so");
    SharedLibrary library = SharedLibrary::load(pathOf(file));
    std::function<int()> use = kind.import(library);

    release.apply(library);
    EXPECT_FALSE(library);
    EXPECT_TRUE(isMapped(file));
    EXPECT_EQ(use(), 42);

    std::function<int()> copy = use;
    use = nullptr;
    EXPECT_TRUE(isMapped(file));
    EXPECT_EQ(copy(), 42);
    copy = nullptr;
    EXPECT_EQ(isMapped(file), release.staysMapped);
}

INSTANTIATE_TEST_SUITE_P(KindsAndReleases, SymbolKeepsItsLibrary,
                         ::testing::Combine(::testing::ValuesIn(kinds), ::testing::ValuesIn(releases)),
                         [](const auto& row) {
                             return std::string(std::get<0>(row.param).name) + std::get<1>(row.param).name;
                         });

TEST(Symbol, FailedErrorRecordImportIsEmptyAndHoldsNothing) {
    TempDir dir;
    const auto file = dir.copy(pluginFixture(), "libplugin-symbol-missing.so");
    SharedLibrary library = SharedLibrary::load(pathOf(file));
    ErrorCode error;
    const Symbol<int()> missing = library.importSymbol<int()>("fixture_missing", error);
    EXPECT_FALSE(missing);
    EXPECT_EQ(missing.get(), nullptr);
    EXPECT_EQ(error.value(), 127);
    library.close();
    EXPECT_FALSE(isMapped(file));
}

TEST(Symbol, ThrowingImportCarriesThePathAndTheName) {
    const SharedLibrary library = SharedLibrary::load(pathOf(pluginFixture()));
    try {
        library.importSymbol<int>("fixture_missing");
        FAIL() << "no exception";
    } catch (const SharedLibraryException& e) {
        EXPECT_EQ(e.getErrorCode().value(), 127);
        const auto& details = dynamic_cast<const boost::exception&>(e);
        ASSERT_NE(boost::get_error_info<errinfo::SymbolName>(details), nullptr);
        EXPECT_EQ(*boost::get_error_info<errinfo::SymbolName>(details), "fixture_missing");
        EXPECT_EQ(*boost::get_error_info<errinfo::LibraryPath>(details), pathOf(pluginFixture()).u16string());
    }
}

TEST(Symbol, GetIsTheAddressFindSymbolGives) {
    const SharedLibrary library = SharedLibrary::load(pathOf(pluginFixture()));
    EXPECT_EQ(reinterpret_cast<void*>(library.importSymbol<int(int, int)>("fixture_add").get()),
              library.findSymbol("fixture_add"));
    const Symbol<const char> greeting = library.importSymbol<const char>("fixture_greeting");
    EXPECT_STREQ(greeting.get(), "hello from the fixture");
    EXPECT_EQ(static_cast<const void*>(greeting.get()), library.findSymbol("fixture_greeting"));
}

// The unload is the loader's as ever, traced where the last share goes rather than at close.
TEST(Symbol, TheUnloadIsTracedWhenTheLastSymbolGoes) {
    const testkit::CapturingSink sink(dynamicLoaderImplChannel);
    TempDir dir;
    const auto file = dir.copy(pluginFixture(), "libplugin-symbol-traced.so");
    SharedLibrary library = SharedLibrary::load(pathOf(file));
    Symbol<int(int, int)> add = library.importSymbol<int(int, int)>("fixture_add");
    constexpr std::uint32_t input = 2;
    sink.setMask(input);
    library.close();
    EXPECT_THAT(sink.records(), ::testing::IsEmpty());
    add = Symbol<int(int, int)>();
    const auto records = sink.records();
    ASSERT_EQ(records.size(), 1U);
    EXPECT_THAT(records[0].text, ::testing::StartsWith(" library="));
    EXPECT_FALSE(isMapped(file));
}

// Every thread goes on calling after the close, so the library must outlive its SharedLibrary, and
// its handle goes with the last Symbol, on whichever thread drops it.
TEST(Symbol, ThreadsCopyAndDropSymbolsWhileAnotherClosesTheLibrary) {
    TempDir dir;
    const auto file = dir.copy(pluginFixture(), "libplugin-symbol-threads.so");
    SharedLibrary library = SharedLibrary::load(pathOf(file));
    auto add = std::make_optional(library.importSymbol<int(int, int)>("fixture_add"));
    auto counter = std::make_optional(library.importSymbol<int>("fixture_counter"));

    constexpr int threadCount = 8;
    std::atomic<int> started{0};
    std::atomic<bool> closed{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([&started, &closed, &wrong, mine = *add, data = *counter]() mutable {
            started.fetch_add(1);
            auto round = [&](int i) {
                Symbol<int(int, int)> copy = mine;
                Symbol<int> read = data;
                if (copy(i, 1) != i + 1 || *read != 0) {
                    wrong.fetch_add(1);
                }
                mine = std::move(copy);
                data = std::move(read);
            };
            for (int i = 0; !closed.load(); ++i) {
                round(i);
            }
            for (int i = 0; i < 1000; ++i) {
                round(i);
            }
        });
    }
    add.reset();
    counter.reset();
    std::thread closer([&] {
        while (started.load() < threadCount) {
            std::this_thread::yield();
        }
        library.close();
        closed.store(true);
    });
    closer.join();
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_FALSE(isMapped(file));
}

} // namespace
} // namespace storage::sharedlib
