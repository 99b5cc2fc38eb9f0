#include <storage/sharedlib/Loaders.h>
#include <storage/sharedlib/SharedLibrary.h>

#include "../../support/Fixtures.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <ostream>
#include <thread>
#include <vector>

namespace storage::sharedlib {
namespace {

using testkit::pathOf;
using testkit::pluginFixture;

// Under ThreadSanitizer every fork copies a large shadow; fewer children still meet the other threads.
#if defined(__SANITIZE_THREAD__)
constexpr int children = 8;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr int children = 8;
#else
constexpr int children = 40;
#endif
#else
constexpr int children = 40;
#endif

// AddressSanitizer's allocator (clang 14) is not kept whole across fork: a child forked while
// another thread is inside malloc can hang in the allocator itself, whatever the code under test does.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool allocatorSurvivesFork = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool allocatorSurvivesFork = false;
#else
constexpr bool allocatorSurvivesFork = true;
#endif
#else
constexpr bool allocatorSurvivesFork = true;
#endif

#define SKIP_WHERE_THE_ALLOCATOR_HANGS_IN_A_CHILD()                                                                    \
    if (!allocatorSurvivesFork) {                                                                                      \
        GTEST_SKIP() << "AddressSanitizer's allocator can hang in a child forked while another thread allocates";      \
    }

// A child that hangs is ended by its alarm: the test fails with the signal, it never waits for good.
constexpr unsigned hangAfterSeconds = 10;

struct Ending {
    int status = 0;
    friend std::ostream& operator<<(std::ostream& out, const Ending& e) {
        if (WIFEXITED(e.status)) {
            return out << "exit " << WEXITSTATUS(e.status);
        }
        return out << "signal " << WTERMSIG(e.status) << (WTERMSIG(e.status) == SIGALRM ? " (hung)" : "");
    }
    bool clean() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
};

// The child's first load and look-up, through a loader (and so a logger) of its own.
int loadInChild() {
    ErrorCode error;
    const SharedLibrary library = SharedLibrary::load(pathOf(pluginFixture()), error);
    if (error) {
        return 1;
    }
    return library.findSymbol("fixture_add", error) != nullptr && !error ? 0 : 2;
}

template <class Body>
Ending forkAndWait(Body body) {
    const pid_t child = fork();
    if (child < 0) {
        return Ending{-1};
    }
    if (child == 0) {
        alarm(hangAfterSeconds);
        _exit(body());
    }
    Ending ending;
    waitpid(child, &ending.status, 0);
    return ending;
}

// Stops and joins on every way out, so a failing assertion leaves no joinable thread behind.
struct Loaders {
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    void start(int count, const std::filesystem::path& library = pluginFixture()) {
        for (int t = 0; t < count; ++t) {
            threads.emplace_back([this, library] {
                const Path plugin = pathOf(library);
                while (!stop.load()) {
                    // Mostly the loaders themselves, whose loggers are what the lock guards.
                    for (int i = 0; i < 50; ++i) {
                        defaultLoader();
                    }
                    ErrorCode error;
                    SharedLibrary::load(plugin, error);
                }
            });
        }
    }
    ~Loaders() {
        stop = true;
        for (std::thread& thread : threads) {
            thread.join();
        }
    }
};

// Each load makes a loader whose logger enrolls with the logging module under its lock; a child
// forked while another thread held that lock inherited it held, by a thread it does not have.
TEST(LoggingFork, ChildForkedWhileOtherThreadsLoadCompletesItsFirstLoad) {
    SKIP_WHERE_THE_ALLOCATOR_HANGS_IN_A_CHILD();
    Loaders loaders;
    loaders.start(3);
    for (int round = 0; round < children; ++round) {
        const Ending ending = forkAndWait(loadInChild);
        ASSERT_TRUE(ending.clean()) << "child " << round << ": " << ending;
    }
}

// A process started afresh (the test program run again, as a death test) whose threads load
// `library` while it forks children that load; a hang on either side ends at the alarm.
[[noreturn]] void forkWhileThreadsLoad(const std::filesystem::path& library, int forks) {
    alarm(2 * hangAfterSeconds);
    int status = 0;
    {
        Loaders loaders;
        loaders.start(3, library);
        for (int child = 0; child < forks && status == 0; ++child) {
            status = forkAndWait(loadInChild).clean() ? 0 : 10 + child;
        }
    }
    std::_Exit(status);
}

class LoggingForkAfresh : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The logging core is made once, on first use, behind a block that a child forked during it finds
// taken for good. Each try is a process whose first loggers are being made while it forks.
TEST_F(LoggingForkAfresh, ChildForkedWhileTheFirstLoggersAreMadeCompletesItsFirstLoad) {
    SKIP_WHERE_THE_ALLOCATOR_HANGS_IN_A_CHILD();
    for (int round = 0; round < children; ++round) {
        EXPECT_EXIT(forkWhileThreadsLoad(pluginFixture(), 4), ::testing::ExitedWithCode(0), "") << "process " << round;
    }
}

// A library that makes a logger in its constructor does so under the loader's lock, which the
// loader's fork handler takes: the logging module must not hold its own lock across the fork
// while waiting for that one, or the parent hangs in fork.
TEST_F(LoggingForkAfresh, ForkWhileLibraryConstructorsMakeLoggersHangsNeitherParentNorChild) {
    SKIP_WHERE_THE_ALLOCATOR_HANGS_IN_A_CHILD();
    for (int round = 0; round < children / 4; ++round) {
        EXPECT_EXIT(forkWhileThreadsLoad(KX_FIXTURE_LOGGER_IN_CONSTRUCTOR, 10), ::testing::ExitedWithCode(0), "")
            << "process " << round;
    }
}

} // namespace
} // namespace storage::sharedlib
