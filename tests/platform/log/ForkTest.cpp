#include <storage/sharedlib/Channels.h>
#include <storage/sharedlib/Loaders.h>
#include <storage/sharedlib/SharedLibrary.h>

#include <foundation/log/DiagnosticLogger.h>

#include "../../support/Fixtures.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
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

// Forks from a process whose threads trace: the issue showed in about one child of ten.
constexpr int tracedChildren = 100;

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

// The child's first load and look-up, traced, through the loader the parent's threads share (and so
// through its logger's lock) and through one of its own, each record through the console sink.
int loadTracedInChild(const std::shared_ptr<DynamicLoader>& shared) {
    for (const std::shared_ptr<DynamicLoader>& loader : {shared, defaultLoader()}) {
        ErrorCode error;
        const SharedLibrary library = SharedLibrary::load(pathOf(pluginFixture()), error, loader);
        if (error || library.findSymbol("fixture_add", error) == nullptr || error) {
            return 1;
        }
    }
    return 0;
}

// A process started with tracing switched on from outside alone: its threads load and look up
// through one shared loader, each record written by the console sink, while it forks children that
// do the same. The records go to /dev/null: what counts is the locks they are written under. The
// forks start once every thread has written its first records: a thread's first record takes
// Boost.Log's own lock for writing, which no fork handler can reach (the guide says so).
[[noreturn]] void forkWhileThreadsTrace(int forks) {
    alarm(2 * hangAfterSeconds);
    const int nowhere = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (nowhere < 0 || ::dup2(nowhere, STDERR_FILENO) < 0) {
        std::_Exit(2);
    }
    constexpr int threadCount = 3;
    int status = 0;
    {
        const std::shared_ptr<DynamicLoader> shared = defaultLoader();
        std::atomic<bool> stop{false};
        std::atomic<int> tracing{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < threadCount; ++t) {
            threads.emplace_back([&stop, &tracing, &shared] {
                const Path plugin = pathOf(pluginFixture());
                for (bool first = true; !stop.load(); first = false) {
                    ErrorCode error;
                    const SharedLibrary library = SharedLibrary::load(plugin, error, shared);
                    library.findSymbol("fixture_add", error);
                    if (first) {
                        tracing.fetch_add(1);
                    }
                }
            });
        }
        while (tracing.load() < threadCount) {
            std::this_thread::yield();
        }
        for (int child = 0; child < forks && status == 0; ++child) {
            status = forkAndWait([&shared] { return loadTracedInChild(shared); }).clean() ? 0 : 10 + child % 100;
        }
        stop = true;
        for (std::thread& thread : threads) {
            thread.join();
        }
    }
    std::_Exit(status);
}

// Sets an environment variable for the processes a test starts, and puts it back.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const std::string& value) : m_name(name) {
        if (const char* previous = std::getenv(name)) {
            m_previous = previous;
        }
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedVariable() {
        if (m_previous) {
            ::setenv(m_name, m_previous->c_str(), 1);
        } else {
            ::unsetenv(m_name);
        }
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    const char* m_name;
    std::optional<std::string> m_previous;
};

// A child forked while another thread held a loader's logger lock, or the console sink's lock in
// the middle of a line, inherited it held by a thread it does not have, and hung at its first record.
TEST_F(LoggingForkAfresh, ChildForkedWhileOtherThreadsTraceLoadsAndTracesAtOnce) {
    SKIP_WHERE_THE_ALLOCATOR_HANGS_IN_A_CHILD();
    const ScopedVariable tracing(foundation::log::levelsVariable,
                                 std::string(dynamicLoaderImplChannel) + "=input,output,trace");
    EXPECT_EXIT(forkWhileThreadsTrace(tracedChildren), ::testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace storage::sharedlib
