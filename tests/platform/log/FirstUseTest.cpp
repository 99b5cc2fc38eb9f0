#include <storage/sharedlib/SharedLibrary.h>

#include "../../support/Fixtures.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace storage::sharedlib {
namespace {

// The first loaders of the process, and so its first loggers, made on several threads at once:
// whatever the logging module and Boost.Log make on first use is made once, without a race.
TEST(LoggingFirstUse, FirstLoadersMadeOnSeveralThreadsAtOnceAllLoad) {
    constexpr int threadCount = 8;
    std::atomic<int> waiting{threadCount};
    std::atomic<int> loaded{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([&] {
            waiting.fetch_sub(1);
            while (waiting.load() > 0) {
                std::this_thread::yield();
            }
            ErrorCode error;
            const SharedLibrary library = SharedLibrary::load(testkit::pathOf(testkit::pluginFixture()), error);
            if (!error && library.findSymbol("fixture_add", error) != nullptr) {
                loaded.fetch_add(1);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(loaded.load(), threadCount);
}

} // namespace
} // namespace storage::sharedlib
