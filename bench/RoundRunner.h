#pragma once

// Runs the registered rows in rounds: each round times every row once, case by case in a new
// random order, so the rows of one case run seconds apart and a ratio of two rows taken within
// a round compares them on the same machine state. Each round is a process of its own, with
// its stack at an offset in a page of its own, the same in every run, so the median over the
// rounds is one over the same layouts each time. bench/report.py takes the median of the
// per-round ratios and their spread over the rounds.

#include <benchmark/benchmark.h>

#include <functional>
#include <string>
#include <vector>

namespace kxbench {

using BenchFunction = void (*)(benchmark::State&);

// `name` is "case/row"; the rows of a case are compared with one another.
void addRow(const std::string& name, BenchFunction function);
void addThreadedRow(const std::string& name, BenchFunction function, const std::vector<int>& threadCounts);

struct RoundOptions {
    int rounds = 30;
    // One JSON object per line: the context, then every timed row of every round.
    std::string out = "rounds.jsonl";
    unsigned seed = 0;
    // As given, for the record of how the run was made.
    std::string arguments;
};

// Takes --rounds=N, --rounds_out=FILE and --seed=N out of the arguments, before
// benchmark::Initialize sees them.
RoundOptions takeRoundOptions(int& argc, char** argv);

// Run in each round's process: sets up what the rows need and registers them, then calls
// runRound, which times the rows that --benchmark_filter selects, and returns what it returned.
using RoundProcess = std::function<bool(const std::function<bool()>& runRound)>;

// Returns false if a round failed: a row reported an error, or its process did not finish.
bool runRounds(const RoundOptions& options, const RoundProcess& process);

} // namespace kxbench
