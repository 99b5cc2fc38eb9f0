// A plugin that writes through Boost.Log, loaded and unloaded over and over, from several
// threads, with its records formatted by a sink on the core; and processes that end with
// it closed, still open or detached, which must still exit cleanly.

#include <storage/sharedlib/Loaders.h>
#include <storage/sharedlib/SharedLibrary.h>

#include "../support/Fixtures.h"

#include <foundation/log/DiagnosticLogger.h>

#include <boost/log/attributes/named_scope.hpp>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace storage::sharedlib {
namespace {

namespace logging = boost::log;
using testkit::isMapped;

// The loader's own trace reaches the same sink under another channel, so this name is what tells
// the plugin's records apart.
const char* const pluginChannel = "kxfixture.logging";
constexpr std::uint32_t everyLevel =
    foundation::log::levels::input | foundation::log::levels::output | foundation::log::levels::trace;
// Keep this a multiple of threadCount: 200 / 4 gives 50 cycles to each thread, and the threaded
// test expects 4 * 50 = 200 value records. With 3 threads, 3 * 66 would give 198 and fail it.
constexpr int cycles = 200;
constexpr int threadCount = 4;

// An attribute the record lacks leaves its field at the default. The worker and sequence are
// optional because 0 is a real worker number in the threaded tests and must differ from "not set".
struct Captured {
    std::string channel;
    int severity = 0;
    std::string text;
    std::string scope;
    std::optional<int> worker;
    std::optional<unsigned> sequence;
    std::string formatted;
};

// Copies out everything it needs while the record is alive: a record's values may point
// into the plugin, and must not outlive it.
class CapturingBackend
    : public logging::sinks::basic_formatted_sink_backend<char, logging::sinks::synchronized_feeding> {
public:
    explicit CapturingBackend(bool echoPlugin) : m_echoPlugin(echoPlugin) {}

    // Called by the sink frontend with the text its formatter made. The fields are filled in a
    // local object first, so the mutex is held just for the append.
    void consume(const logging::record_view& record, const std::string& formatted) {
        Captured captured;
        captured.formatted = formatted;
        if (auto channel = logging::extract<std::string>("Channel", record)) {
            captured.channel = *channel;
        }
        if (auto severity = logging::extract<int>("Severity", record)) {
            captured.severity = *severity;
        }
        // get() requires the value to be present, so every record that reaches this sink must
        // carry a message.
        captured.text = record[logging::expressions::smessage].get();
        if (auto scopes = logging::extract<logging::attributes::named_scope::value_type>("Scope", record)) {
            // A record written outside any named scope has an empty list, on which back() would be
            // undefined. The last entry is the innermost scope.
            if (!scopes->empty()) {
                captured.scope = scopes->back().scope_name.c_str();
            }
        }
        if (auto worker = logging::extract<int>("LoggingPluginWorker", record)) {
            captured.worker = *worker;
        }
        if (auto sequence = logging::extract<unsigned>("LoggingPluginSequence", record)) {
            captured.sequence = *sequence;
        }
        // The exit tests can see the child's stderr but not its memory, so the plugin's records
        // are echoed there. The loader's trace is kept out of it.
        if (m_echoPlugin && captured.channel == pluginChannel) {
            std::fprintf(stderr, "plugin record: %s\n", formatted.c_str());
        }
        // The frontend's own locking covers the feeding of records, not the readers below, so both
        // sides take this mutex.
        const std::lock_guard<std::mutex> guard(m_mutex);
        m_records.push_back(std::move(captured));
    }

    // Returns a copy made under the lock, so a caller can walk it while other threads still log.
    std::vector<Captured> records() const {
        const std::lock_guard<std::mutex> guard(m_mutex);
        return m_records;
    }
    std::vector<Captured> plugin() const {
        std::vector<Captured> found;
        // Moving out of the elements is fine here: the loop runs over the temporary copy from
        // records(), and m_records keeps its contents. The mutex is not recursive, so it must not
        // be held around this call.
        for (Captured& record : records()) {
            if (record.channel == pluginChannel) {
                found.push_back(std::move(record));
            }
        }
        return found;
    }

private:
    bool m_echoPlugin;
    mutable std::mutex m_mutex;
    std::vector<Captured> m_records;
};

// The host's logging: a sink on the core, named scopes in every record, the loader traced.
class HostLogging {
public:
    // The sink gets its formatter before it joins the core, and the loader's tracing is switched
    // on last, when both the sink and the scope attribute are ready for its records.
    explicit HostLogging(bool echoPlugin = false)
        : m_backend(boost::make_shared<CapturingBackend>(echoPlugin)), m_sink(boost::make_shared<Frontend>(m_backend)) {
        namespace expr = logging::expressions;
        // Gives for example "kxfixture.logging <3> worker 5 record 1 [logging_plugin_work] 5". A
        // record without a worker prints nothing for it and so ends in a blank after the bracket,
        // which the first test compares exactly.
        m_sink->set_formatter(expr::stream << expr::attr<std::string>("Channel") << " <" << expr::attr<int>("Severity")
                                           << "> " << expr::smessage << " ["
                                           << expr::format_named_scope("Scope", logging::keywords::format = "%n")
                                           << "] " << expr::attr<int>("LoggingPluginWorker"));
        logging::core::get()->add_sink(m_sink);
        // The iterator is kept because the core removes a global attribute by iterator, not by
        // name.
        m_scope = logging::core::get()->add_global_attribute("Scope", logging::attributes::named_scope()).first;
        foundation::log::setLevelMask(dynamicLoaderImplChannel, everyLevel);
    }
    // Undoes the constructor in reverse: tracing stops first, so no loader record is made for a
    // sink or a scope attribute that is being taken away.
    ~HostLogging() {
        foundation::log::setLevelMask(dynamicLoaderImplChannel, 0);
        logging::core::get()->remove_global_attribute(m_scope);
        logging::core::get()->remove_sink(m_sink);
    }
    // A copy would remove the same attribute and the same sink from the core a second time.
    HostLogging(const HostLogging&) = delete;
    HostLogging& operator=(const HostLogging&) = delete;

    const CapturingBackend& backend() const { return *m_backend; }

private:
    using Frontend = logging::sinks::synchronous_sink<CapturingBackend>;
    // Declared before m_sink, whose initializer uses it; members are built in the order of
    // declaration.
    boost::shared_ptr<CapturingBackend> m_backend;
    boost::shared_ptr<Frontend> m_sink;
    logging::attribute_set::iterator m_scope;
};

Path pluginPath() { return Path::fromUtf8(KX_FIXTURE_LOGGING); }
Path nodeletePluginPath() { return Path::fromUtf8(KX_FIXTURE_LOGGING_NODELETE); }

// Loads the library and looks up its three functions. The pointers lead into the library's code,
// so none may be called once a close has unloaded it. If close() is not called, destroying the
// library member closes it.
struct Plugin {
    explicit Plugin(const Path& path) : library(SharedLibrary::load(path, defaultLoader())) {
        log = library.findFunction<int(int)>("logging_plugin_log");
        work = library.findFunction<int(int, int)>("logging_plugin_work");
        records = library.findFunction<int()>("logging_plugin_records");
    }

    SharedLibrary library;
    int (*log)(int) = nullptr;
    int (*work)(int, int) = nullptr;
    int (*records)() = nullptr;
};

// One thread's share of the load: each cycle loads, logs from the caller and from a worker
// thread, and closes. Returns false on the first wrong answer.
bool runCycles(int worker, int count) {
    for (int i = 0; i < count; ++i) {
        Plugin plugin(pluginPath());
        // The plugin answers log(n) with 2 * n and work(worker, count) with count, so a good cycle
        // writes one value record and two worker records.
        if (plugin.log(i) != 2 * i || plugin.work(worker, 2) != 2) {
            return false;
        }
        plugin.library.close();
    }
    return true;
}

bool runThreads(int perThread) {
    std::vector<std::thread> threads;
    // A vector of char, not bool: each thread writes its own element, and the packed bits of
    // vector<bool> would make those writes a data race.
    std::vector<char> passed(threadCount, 0);
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back(
            [t, perThread, &passed] { passed[static_cast<std::size_t>(t)] = runCycles(t, perThread) ? 1 : 0; });
    }
    // Joining comes before the results are read, and keeps the passed vector alive for as long as
    // a thread can write to it.
    for (std::thread& thread : threads) {
        thread.join();
    }
    return std::all_of(passed.begin(), passed.end(), [](char ok) { return ok != 0; });
}

// Counts texts that begin with the prefix. A text shorter than the prefix does not match, and
// "loaded" does not count "unloading", which merely contains similar letters.
std::size_t countText(const std::vector<Captured>& records, const std::string& prefix) {
    return static_cast<std::size_t>(std::count_if(records.begin(), records.end(), [&prefix](const Captured& record) {
        return record.text.compare(0, prefix.size(), prefix) == 0;
    }));
}

// In a child process a failed check must still end the process, with the reason on stderr.
void require(bool condition, const char* what) {
    // Status 3 differs from the 0 that the exit tests expect, so a failed check fails the test in
    // the parent.
    if (!condition) {
        std::fprintf(stderr, "check failed: %s\n", what);
        std::exit(3);
    }
}

class LoggingUnload : public ::testing::Test {
protected:
    // In this style the child starts the test program afresh and runs just the one test, instead
    // of going on from a fork that would inherit the Boost.Log state and locks of earlier tests.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(LoggingUnload, PluginRecordsAreFormattedWithTheirAttributes) {
    HostLogging host;
    {
        // The inner block destroys the plugin, and so unloads it, before the records are examined;
        // the "unloading" record must be among them.
        Plugin plugin(pluginPath());
        EXPECT_EQ(plugin.log(21), 42);
        EXPECT_EQ(plugin.work(5, 3), 3);
        // One "loaded", one value and three worker records make 5; "unloading" becomes the sixth.
        EXPECT_EQ(plugin.records(), 5);
    }

    const std::vector<Captured> records = host.backend().plugin();
    // Stops the test on a wrong count, since the checks below index up to records[5].
    ASSERT_EQ(records.size(), 6U);
    EXPECT_EQ(records[0].text, "loaded");
    EXPECT_EQ(records[1].text, "value 21");
    EXPECT_EQ(records[1].severity, 2);
    EXPECT_EQ(records[1].scope, "logging_plugin_log");
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(records[2 + i].text, "worker 5 record " + std::to_string(i));
        EXPECT_EQ(records[2 + i].scope, "logging_plugin_work");
        EXPECT_EQ(records[2 + i].worker, 5);
    }
    EXPECT_EQ(records[5].text, "unloading");
    EXPECT_EQ(records[1].formatted, "kxfixture.logging <2> value 21 [logging_plugin_log] ");
    EXPECT_EQ(records[3].formatted, "kxfixture.logging <3> worker 5 record 1 [logging_plugin_work] 5");
    EXPECT_FALSE(records[1].worker.has_value());
    // The sequence runs from 1 to 6 through the load, the caller's thread, the worker thread and
    // the unload, so the plugin keeps one counter for all of them.
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].sequence, static_cast<unsigned>(i + 1)) << records[i].text;
    }
    // Checked while the host still holds the captured records: neither they nor the live sink may
    // keep the plugin mapped.
    EXPECT_FALSE(isMapped(KX_FIXTURE_LOGGING));
}

TEST_F(LoggingUnload, ThePluginsDestructorLogsInsideTheTracedUnload) {
    HostLogging host;
    Plugin plugin(pluginPath());
    plugin.library.close();
    EXPECT_FALSE(isMapped(KX_FIXTURE_LOGGING));

    // Takes the records of all channels, because the neighbours of "unloading" are expected to be
    // the loader's.
    const std::vector<Captured> records = host.backend().records();
    const auto unloading =
        std::find_if(records.begin(), records.end(), [](const Captured& record) { return record.text == "unloading"; });
    // These three checks make the steps to the previous and next record valid.
    ASSERT_NE(unloading, records.end());
    ASSERT_NE(unloading, records.begin());
    ASSERT_NE(unloading + 1, records.end());
    const Captured& before = *(unloading - 1);
    const Captured& after = *(unloading + 1);
    EXPECT_EQ(before.channel, dynamicLoaderImplChannel);
    EXPECT_EQ(before.severity, 2);
    // Searching backwards from position 0 can match only at the start, so this is a test for a
    // prefix.
    EXPECT_EQ(before.text.rfind(" library=", 0), 0U) << before.text;
    EXPECT_EQ(after.channel, dynamicLoaderImplChannel);
    EXPECT_EQ(after.severity, 4);
    EXPECT_EQ(after.text, " error=false");
}

TEST_F(LoggingUnload, EveryLoadAfterTheLastCloseIsAFreshCopy) {
    HostLogging host;
    for (int i = 0; i < cycles; ++i) {
        Plugin plugin(pluginPath());
        // The count lives in the plugin, so a fresh copy reports just its "loaded" record. A copy
        // left over from the cycle before would already stand at 4.
        ASSERT_EQ(plugin.records(), 1) << "cycle " << i << ": the previous copy was not unloaded";
        ASSERT_EQ(plugin.log(i), 2 * i);
        ASSERT_EQ(plugin.work(i, 2), 2);
        ASSERT_EQ(plugin.records(), 4);
        plugin.library.close();
        ASSERT_FALSE(isMapped(KX_FIXTURE_LOGGING)) << "cycle " << i;
    }
    const std::vector<Captured> records = host.backend().plugin();
    EXPECT_EQ(countText(records, "loaded"), static_cast<std::size_t>(cycles));
    EXPECT_EQ(countText(records, "unloading"), static_cast<std::size_t>(cycles));
    EXPECT_EQ(countText(records, "worker "), static_cast<std::size_t>(2 * cycles));
}

TEST_F(LoggingUnload, ThreadsLoadingAndClosingTogetherLeaveNothingMapped) {
    HostLogging host;
    // Four threads run 50 cycles each. All are joined on return, so no load is still open when the
    // mapping is checked.
    ASSERT_TRUE(runThreads(cycles / threadCount));
    EXPECT_FALSE(isMapped(KX_FIXTURE_LOGGING));

    const std::vector<Captured> records = host.backend().plugin();
    EXPECT_EQ(countText(records, "value "), static_cast<std::size_t>(cycles));
    EXPECT_EQ(countText(records, "worker "), static_cast<std::size_t>(2 * cycles));
    // A copy may be shared by threads whose loads overlap, but each copy that came also went.
    EXPECT_GE(countText(records, "loaded"), 1U);
    EXPECT_EQ(countText(records, "loaded"), countText(records, "unloading"));
    for (int t = 0; t < threadCount; ++t) {
        // Each thread logs under its own number, two records in each of 50 cycles, so 100 are due.
        // A record without a worker never equals t.
        EXPECT_EQ(
            std::count_if(records.begin(), records.end(), [t](const Captured& record) { return record.worker == t; }),
            2 * (cycles / threadCount))
            << "worker " << t;
    }
}

// The rest run in a child process, which must exit normally after all this: a crash in the
// process's own teardown (Boost.Log's core and thread data, static destructors) fails them.
TEST_F(LoggingUnload, ProcessExitsCleanlyAfterManyCyclesFromManyThreads) {
    // The host is static because std::exit does not destroy automatic objects; this way its
    // destructor takes part in the teardown under test.
    EXPECT_EXIT(
        {
            static HostLogging host;
            require(runCycles(99, cycles), "cycles on one thread");
            require(runThreads(cycles / threadCount), "cycles on several threads");
            require(!isMapped(KX_FIXTURE_LOGGING), "nothing mapped after the last close");
            std::fprintf(stderr, "cycles done\n");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "cycles done");
}

// Closed by a static destructor during exit, its own destructor logging as it goes.
TEST_F(LoggingUnload, ProcessExitsCleanlyWithThePluginStillOpen) {
    // Static objects are destroyed in reverse order, so the plugin, built second, is unloaded
    // while the host's sink can still echo its last record.
    EXPECT_EXIT(
        {
            static HostLogging host(true);
            static Plugin plugin(pluginPath());
            require(plugin.log(1) == 2 && plugin.work(1, 1) == 1, "calls");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "plugin record: kxfixture.logging <1> unloading");
}

// After detach(), close() leaves the library mapped, so "unloading" must come from the exit
// itself. The plugin is loaded after the host is built, so its destructor runs while the sink is
// still there.
TEST_F(LoggingUnload, ProcessExitsCleanlyWithThePluginDetached) {
    EXPECT_EXIT(
        {
            static HostLogging host(true);
            Plugin plugin(pluginPath());
            require(plugin.log(1) == 2 && plugin.work(1, 1) == 1, "calls");
            plugin.library.detach();
            plugin.library.close();
            require(isMapped(KX_FIXTURE_LOGGING), "a detached library stays mapped");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "plugin record: kxfixture.logging <1> unloading");
}

// What glibc does to a library with a unique symbol: never unloaded, destroyed at exit.
TEST_F(LoggingUnload, ProcessExitsCleanlyWithAPluginThatCannotBeUnloaded) {
    // The pattern also fixes the order: "unloading" must follow "cycles done", so it was logged at
    // exit and not by one of the closes.
    EXPECT_EXIT(
        {
            static HostLogging host(true);
            for (int i = 0; i < cycles; ++i) {
                Plugin plugin(nodeletePluginPath());
                require(plugin.log(i) == 2 * i && plugin.work(i, 1) == 1, "calls");
                // The count never restarts: one "loaded" plus two records per cycle gives 3 after
                // the first cycle and 401 after the last.
                require(plugin.records() == 1 + 2 * (i + 1), "one copy for the whole process");
            }
            require(isMapped(KX_FIXTURE_LOGGING_NODELETE), "still mapped after the last close");
            std::fprintf(stderr, "cycles done\n");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "cycles done.*plugin record: kxfixture.logging <1> unloading");
}

} // namespace
} // namespace storage::sharedlib
