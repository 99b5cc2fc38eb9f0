/*
 * Runs registered benchmark rows over several rounds, each in a forked child process, and collects
 * the results as one JSON record per line. Rows are registered through Google Benchmark and also
 * kept in a name list, which a round filters, groups by case, shuffles and runs one at a time. The
 * parent writes a context line, then forks and waits for one child after another, and ends with a
 * closing line; children append to the same file in between. Rows must be added before the rounds
 * start, because a child sees only the list it inherits at the fork.
 */
#include "RoundRunner.h"

#include "BenchSupport.h"

#include <alloca.h>
#include <gnu/libc-version.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace kxbench {
namespace {

// A function-local static is built on first use, so rows can be added even during static
// initialisation.
std::vector<std::string>& rowNames() {
    static std::vector<std::string> names;
    return names;
}

// The part before the first slash groups rows: "find/hit" gives "find". With no slash, find
// returns npos and the whole name is the case.
std::string caseOf(const std::string& name) { return name.substr(0, name.find('/')); }

// Quotes and backslashes are escaped, and control characters become spaces, so a newline in an
// error message cannot split a record over two lines.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// getloadavg returns -1 on failure, so the loop adds nothing and the result is "[]", still valid
// JSON.
std::string loadAverages() {
    double loads[3] = {0, 0, 0};
    const int count = getloadavg(loads, 3);
    std::ostringstream out;
    out << '[';
    for (int i = 0; i < count; ++i) {
        out << (i > 0 ? "," : "") << loads[i];
    }
    out << ']';
    return out.str();
}

// The CPUs this process may run on, as taskset prints them ("5-13").
std::string affinity() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) {
        return "?";
    }
    std::string out;
    constexpr std::size_t count = CPU_SETSIZE;
    for (std::size_t cpu = 0; cpu < count; ++cpu) {
        if (!CPU_ISSET(cpu, &set)) {
            continue;
        }
        // Extends a run of neighbouring CPUs to its end, then resumes after it: CPUs 0, 2, 3 and 4
        // print as "0,2-4".
        std::size_t last = cpu;
        while (last + 1 < count && CPU_ISSET(last + 1, &set)) {
            ++last;
        }
        out += (out.empty() ? "" : ",") + std::to_string(cpu) + (last > cpu ? "-" + std::to_string(last) : "");
        cpu = last;
    }
    return out;
}

std::string utcNow() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    gmtime_r(&now, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

// Writes each iteration run as one line of the rounds file and one of the console.
class RoundReporter : public benchmark::BenchmarkReporter {
public:
    explicit RoundReporter(std::ostream& file) : m_file(file) {}

    bool ReportContext(const Context& /*context*/) override { return true; }

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            // Aggregates such as means over repetitions are left out; only measured runs are
            // recorded.
            if (run.run_type != Run::RT_Iteration) {
                continue;
            }
            const std::string& name = run.run_name.function_name;
            if (run.error_occurred) {
                // The flag stays set for the rest of the round. Later rows still run, but runRound
                // then returns false.
                m_failed = true;
                m_file << "{\"round\":" << round << ",\"name\":" << quoted(name) << ",\"threads\":" << run.threads
                       << ",\"error\":" << quoted(run.error_message) << "}\n";
                std::printf("round %-3d %-56s ERROR: %s\n", round, name.c_str(), run.error_message.c_str());
                continue;
            }
            // The adjusted time is per iteration in the run's own unit, and the multiplier is that
            // unit's count per second: 2.5 us gives 2.5 * 1e9 / 1e6 = 2500 ns.
            const double ns = run.GetAdjustedRealTime() * 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit);
            m_file << "{\"round\":" << round << ",\"name\":" << quoted(name) << ",\"threads\":" << run.threads
                   << ",\"ns\":" << ns << ",\"iterations\":" << run.iterations;
            for (const auto& [counter, value] : run.counters) {
                m_file << ',' << quoted(counter) << ':' << value.value;
            }
            m_file << "}\n";
            std::printf("round %-3d %-56s %3lld threads %12.1f ns %12lld iterations\n", round, name.c_str(),
                        static_cast<long long>(run.threads), ns, static_cast<long long>(run.iterations));
        }
        // Flushed after each report, so finished rows survive if a later one crashes the child.
        m_file.flush();
        std::fflush(stdout);
    }

    int round = 0;
    bool failed() const { return m_failed; }

private:
    std::ostream& m_file;
    bool m_failed = false;
};

// The filter is an unanchored regular expression, and a leading '-' inverts it: "-throw" keeps the
// names without "throw". A malformed expression throws std::regex_error, which fails the round in
// the child.
bool selected(const std::string& name, const std::string& filter) {
    if (filter.empty() || filter == "all" || filter == ".") {
        return true;
    }
    if (filter[0] == '-') {
        return !std::regex_search(name, std::regex(filter.substr(1)));
    }
    return std::regex_search(name, std::regex(filter));
}

bool takeValue(const char* argument, const char* flag, std::string& value) {
    const std::size_t length = std::strlen(flag);
    // Requiring '=' straight after the flag keeps "--rounds" from matching "--rounds_out=x". The
    // value is left untouched when there is no match.
    if (std::strncmp(argument, flag, length) != 0 || argument[length] != '=') {
        return false;
    }
    value = argument + length + 1;
    return true;
}

} // namespace

void addRow(const std::string& name, BenchFunction function) {
    benchmark::RegisterBenchmark(name.c_str(), function)->UseRealTime();
    rowNames().push_back(name);
}

// All thread counts share one registered name, so they are selected, shuffled and run together as
// one row.
void addThreadedRow(const std::string& name, BenchFunction function, const std::vector<int>& threadCounts) {
    benchmark::internal::Benchmark* row = benchmark::RegisterBenchmark(name.c_str(), function)->UseRealTime();
    for (const int threads : threadCounts) {
        row->Threads(threads);
    }
    rowNames().push_back(name);
}

// Takes this runner's flags out of argv and closes the gaps, so the rest can go to another parser.
// The recorded argument string still holds all of them, in their given order.
RoundOptions takeRoundOptions(int& argc, char** argv) {
    RoundOptions options;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        options.arguments += (i > 1 ? " " : "") + std::string(argv[i]);
        std::string value;
        if (takeValue(argv[i], "--rounds", value)) {
            // Text that is not a number parses as 0 and becomes one round, as do negative counts.
            options.rounds = std::max(1, std::atoi(value.c_str()));
        } else if (takeValue(argv[i], "--rounds_out", value)) {
            options.out = value;
        } else if (takeValue(argv[i], "--seed", value)) {
            options.seed = static_cast<unsigned>(std::strtoul(value.c_str(), nullptr, 10));
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    // Keeps argv null-terminated at its new, possibly shorter, length.
    argv[argc] = nullptr;
    return options;
}

namespace {

constexpr std::size_t pageSize = 4096;

// Each round's stack starts at its own offset in a page, the same offsets in every run:
// steps of 592 bytes visit every 16-byte alignment within a cache line and spread over the page.
std::size_t stackOffsetOf(int round) { return static_cast<std::size_t>(round) * 592 % pageSize; }

// Kept out of line so that the body's frame is made after the alloca and lies below the padding.
[[gnu::noinline]] bool callBody(const std::function<bool()>& body) { return body(); }

// The process's stack starts at a random offset in a page, and the rows' costs follow the
// alignment of what they keep on it (the look-up name, the error record) by several per cent:
// moved to a chosen offset, a round's layout is the same in every run.
[[gnu::noinline]] bool callAtStackOffset(std::size_t target, const std::function<bool()>& body) {
    char here = 0;
    const std::size_t at = reinterpret_cast<std::uintptr_t>(&here) % pageSize;
    // The stack grows down, so the padding is the distance from the current offset to the target,
    // modulo a page. At 256 with target 592 it is 3760, and 256 - 3760 is 592 modulo 4096. The
    // extra byte keeps the size above zero when the two already agree.
    keep(alloca((at + pageSize - target) % pageSize + 1));
    return callBody(body);
}

bool runRound(int round, unsigned seed, const std::string& out) {
    const std::string filter = benchmark::GetBenchmarkFilter();
    std::map<std::string, std::vector<std::string>> cases;
    for (const std::string& name : rowNames()) {
        if (selected(name, filter)) {
            cases[caseOf(name)].push_back(name);
        }
    }
    // An empty selection counts as a failed round, so the run stops instead of repeating the
    // message.
    if (cases.empty()) {
        std::cerr << "no row matches --benchmark_filter=" << filter << '\n';
        return false;
    }
    std::ofstream file(out, std::ios::app);
    if (!file) {
        throw std::runtime_error("cannot write " + out);
    }
    // Seed and round number together fix the order, so a run can be repeated from the seed in its
    // context line while its rounds still differ from each other. The map's sorted keys give the
    // shuffle the same starting order.
    std::mt19937 random(seed + static_cast<unsigned>(round));
    RoundReporter reporter(file);
    reporter.round = round;
    std::vector<std::string> caseOrder;
    for (const auto& entry : cases) {
        caseOrder.push_back(entry.first);
    }
    std::shuffle(caseOrder.begin(), caseOrder.end(), random);
    // Cases are shuffled first, then the rows within each, so rows of one case stay next to each
    // other in time and are compared under similar conditions.
    for (const std::string& name : caseOrder) {
        std::vector<std::string>& rows = cases[name];
        std::shuffle(rows.begin(), rows.end(), random);
        for (const std::string& row : rows) {
            // The library appends suffixes such as "/real_time" and "/threads:4" to a registered
            // name, so the pattern accepts a slash or the end after it. "find/hit" therefore does
            // not also run "find/hit_long".
            benchmark::RunSpecifiedBenchmarks(&reporter, "^" + row + "(/|$)");
        }
    }
    return !reporter.failed();
}

} // namespace

bool runRounds(const RoundOptions& options, const RoundProcess& process) {
    // Zero asks for a random seed. It is drawn here, before any fork, so that the context line and
    // all the children use the same one.
    const unsigned seed = options.seed != 0 ? options.seed : std::random_device{}();
    {
        // Opening without append empties an earlier file. The block closes the stream before the
        // first fork, so no child inherits unwritten text.
        std::ofstream file(options.out);
        if (!file) {
            throw std::runtime_error("cannot write " + options.out);
        }
        const benchmark::CPUInfo& cpu = benchmark::CPUInfo::Get();
        file << "{\"context\":{\"date\":" << quoted(utcNow())
             << ",\"executable\":" << quoted(benchmark::BenchmarkReporter::Context::executable_name)
             << ",\"num_cpus\":" << cpu.num_cpus << ",\"mhz_per_cpu\":" << cpu.cycles_per_second / 1e6
             << ",\"affinity\":" << quoted(affinity()) << ",\"load_avg\":" << loadAverages()
             << ",\"rounds\":" << options.rounds << ",\"seed\":" << seed
             << ",\"filter\":" << quoted(benchmark::GetBenchmarkFilter())
             << ",\"arguments\":" << quoted(options.arguments) << ",\"glibc\":" << quoted(gnu_get_libc_version())
             << ",\"compiler\":" << quoted(__VERSION__) << "}}\n";
    }
    const auto start = std::chrono::steady_clock::now();
    bool ran = true;
    for (int round = 0; round < options.rounds && ran; ++round) {
        // What scripts/bench shows of how far it is.
        std::printf("== round %d of %d\n", round + 1, options.rounds);
        // Output still buffered at the fork would be copied into the child and printed twice.
        std::cout.flush();
        std::fflush(stdout);
        const pid_t child = fork();
        if (child < 0) {
            throw std::runtime_error("cannot start a round's process");
        }
        if (child == 0) {
            bool passed = false;
            try {
                // The caller's function receives the round as a callable and its result decides
                // whether the child passes, so it can do work around the round inside the child.
                passed = callAtStackOffset(stackOffsetOf(round),
                                           [&] { return process([&] { return runRound(round, seed, options.out); }); });
            } catch (const std::exception& e) {
                std::cerr << "round " << round << ": " << e.what() << '\n';
            }
            // _exit skips stdio flushing, exit handlers and static destructors inherited from the
            // parent, so output has to be flushed by hand first.
            std::cout.flush();
            std::fflush(stdout);
            _exit(passed ? 0 : 1);
        }
        int status = 0;
        // A child killed by a signal, or one with a non-zero status, ends the loop, and no further
        // round starts.
        ran = waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Written after a failed round too, so this line alone does not show that all the rounds ran.
    std::ofstream(options.out, std::ios::app)
        << "{\"end\":{\"load_avg\":" << loadAverages() << ",\"seconds\":" << seconds << "}}\n";
    return ran;
}

} // namespace kxbench
