/*
 * Runs random loads, lookups, detaches, moves and closes of four copies of a plugin on many
 * threads, while another thread keeps switching logging on and off. Each worker owns its library
 * slots and its own references to the loaders, and shares only counters with the rest. Wrong
 * answers are added up and checked once all threads have ended. By then every copy that is never
 * detached must be unmapped and every loader destroyed, so the order of releasing, joining and
 * checking matters.
 */
#include <storage/sharedlib/Loaders.h>
#include <storage/sharedlib/SharedLibrary.h>
#include <storage/sharedlib/SharedLibraryException.h>

#include "../support/Fixtures.h"

#include <foundation/log/DiagnosticLogger.h>

#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

namespace storage::sharedlib {
namespace {

using testkit::isMapped;
using testkit::pathOf;
using testkit::pluginFixture;
using testkit::TempDir;

// Formats every record, as a real sink would, and drops it.
class FormattingNullBackend : public boost::log::sinks::basic_formatted_sink_backend<char> {
public:
    void consume(const boost::log::record_view&, const std::string&) {}
};

// Without the variable each thread does 20000 rounds. Text that is not a number reads as 0 and,
// like a negative count, is raised to 1, so the test never passes without doing anything.
int roundsFromEnvironment() {
    const char* text = std::getenv("KX_STRESS_ROUNDS");
    return text != nullptr ? std::max(1, std::atoi(text)) : 20000;
}

constexpr int threadCount = 16;
// Stops the run early on a slow machine; the count, not the clock, is what is tested.
constexpr auto deadline = std::chrono::seconds(120);

TEST(Stress, MixedOperationsFromManyThreadsLeaveNothingMappedOrAlive) {
    TempDir dir;
    // Detach only ever touches the last copy, so the others must all be gone at the end.
    const std::array<std::filesystem::path, 4> files = {
        dir.copy(pluginFixture(), "libstress-a.so"), dir.copy(pluginFixture(), "libstress-b.so"),
        dir.copy(pluginFixture(), "libstress-c.so"), dir.copy(pluginFixture(), "libstress-detachable.so")};
    // Lies in the test's own directory and is never created, so loading it has to fail.
    const Path missing = pathOf(dir.path() / "libstress-missing.so");
    const std::size_t detachable = files.size() - 1;

    auto sink = boost::make_shared<boost::log::sinks::synchronous_sink<FormattingNullBackend>>();
    boost::log::core::get()->add_sink(sink);

    // Shared by every thread; only the libraries made with them keep them alive past the threads.
    std::vector<std::shared_ptr<DynamicLoader>> shared = {defaultLoader(), globalVisibilityLoader(),
                                                          localVisibilityLoader(), restrictedSearchLoader()};
    // Weak references watch the loaders without keeping them alive; the end of the test expects
    // them all to have expired.
    const std::vector<std::weak_ptr<DynamicLoader>> loaders(shared.begin(), shared.end());
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::atomic<long> operations{0};
    const int rounds = roundsFromEnvironment();
    const auto start = std::chrono::steady_clock::now();

    // Changes the log levels and the core's switch in the middle of other threads' operations, so
    // that a call may begin with tracing on and end with it off. Logging stays enabled about three
    // times in four.
    std::thread flipper([&] {
        std::minstd_rand random(7);
        while (!stop.load()) {
            foundation::log::setLevelMask(dynamicLoaderImplChannel, random() % 2 == 0 ? 0U : 2U | 4U | 32U);
            foundation::log::setLevelMask(restrictedSearchChannel, random() % 2 == 0 ? 0U : 2U | 4U | 32U);
            boost::log::core::get()->set_logging_enabled(random() % 4 != 0);
            std::this_thread::yield();
        }
    });

    std::vector<std::thread> workers;
    for (int t = 0; t < threadCount; ++t) {
        // The capture copies the loader pointers when the lambda is made, so the clear() after
        // this loop cannot take them from a thread that has not started yet.
        workers.emplace_back([&, t, mine = shared] {
            // Seeded from 1 because this generator turns a seed of 0 into 1, which would give the
            // first two threads the same sequence.
            std::minstd_rand random(static_cast<unsigned>(t + 1));
            // The slots belong to the thread's function, so whatever is still open when the rounds
            // end is closed before the thread can be joined.
            std::array<SharedLibrary, 4> slots;
            // Says which file a slot was last given. It is not reset when the slot is emptied, so
            // it means something only together with a check of the slot.
            std::array<std::size_t, 4> fileOf{};
            for (int round = 0; round < rounds && std::chrono::steady_clock::now() - start < deadline; ++round) {
                const std::size_t slot = random() % slots.size();
                switch (random() % 9) {
                case 0:
                case 1: {
                    const std::size_t file = random() % files.size();
                    ErrorCode error;
                    // Assigning over a slot that holds a library also gives up the old one, so
                    // loads and closes mix even without case 6.
                    slots[slot] = SharedLibrary::load(pathOf(files[file]), error, mine[random() % mine.size()]);
                    fileOf[slot] = file;
                    wrong += error ? 1 : 0;
                    break;
                }
                case 2: {
                    ErrorCode error;
                    const auto& loader = mine[random() % mine.size()];
                    const SharedLibrary failed = SharedLibrary::load(missing, error, loader);
                    // Both forms of load must report 126, one through the error argument and one
                    // through the exception; returning normally from the second counts as wrong.
                    wrong += error.value() == 126 ? 0 : 1;
                    try {
                        SharedLibrary::load(missing, loader);
                        ++wrong;
                    } catch (const SharedLibraryException& e) {
                        wrong += e.getErrorCode().value() == 126 ? 0 : 1;
                    }
                    break;
                }
                case 3: {
                    ErrorCode error;
                    auto* add = slots[slot].findFunction<int(int, int)>("fixture_add", error);
                    // A filled slot must find the function and get the right sum, such as 3 + 10 =
                    // 13 for thread 3 in round 10. An empty slot must report 6, and the pointer is
                    // then not called.
                    wrong +=
                        (slots[slot] ? (add != nullptr && add(t, round) == t + round) : error.value() == 6) ? 0 : 1;
                    break;
                }
                case 4:
                    try {
                        slots[slot].findSymbol("fixture_absent");
                        ++wrong;
                    } catch (const SharedLibraryException& e) {
                        const int code = e.getErrorCode().value();
                        // 127 is accepted from any slot, 6 only from an empty one.
                        wrong += (code == 127 || (!slots[slot] && code == 6)) ? 0 : 1;
                    }
                    break;
                case 5:
                    // The slot is tested too, since a closed one still carries its old file
                    // number.
                    if (slots[slot] && fileOf[slot] == detachable) {
                        slots[slot].detach();
                    }
                    break;
                case 6:
                    slots[slot].close();
                    break;
                case 7: {
                    // May be the same slot, so moving a library onto itself is tried as well.
                    const std::size_t other = random() % slots.size();
                    slots[slot] = std::move(slots[other]);
                    fileOf[slot] = fileOf[other];
                    break;
                }
                default:
                    slots[slot] = SharedLibrary();
                    break;
                }
                ++operations;
            }
        });
    }
    // From here on only the workers and their libraries hold the loaders.
    shared.clear();
    for (auto& worker : workers) {
        worker.join();
    }
    // Set after the workers are joined, so that logging keeps changing through their last closes.
    stop = true;
    flipper.join();
    // Must follow the join, or the flipper could change the settings again.
    foundation::log::setLevelMask(dynamicLoaderImplChannel, 0);
    boost::log::core::get()->set_logging_enabled(true);
    boost::log::core::get()->remove_sink(sink);

    EXPECT_EQ(wrong.load(), 0);
    // Leaves out the last file, which may have been detached and so may still be mapped.
    for (std::size_t file = 0; file < detachable; ++file) {
        EXPECT_FALSE(isMapped(files[file])) << files[file];
    }
    for (const auto& loader : loaders) {
        EXPECT_TRUE(loader.expired());
    }
    std::cout << operations.load() << " operations on " << threadCount << " threads\n";
}

} // namespace
} // namespace storage::sharedlib
