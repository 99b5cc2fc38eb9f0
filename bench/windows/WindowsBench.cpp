// The look-up and mapped-load rows on Windows (or Wine): raw LoadLibraryW/GetProcAddress/
// FreeLibrary, Boost.DLL, and ours through the loader, detail::Handle and SharedLibrary,
// with tracing off and on. Google Benchmark is not built for this target, so this driver
// does what the Linux runs ask of it: each row is timed in batches of about a millisecond,
// the repetitions of all rows are interleaved in a new random order each round, and each
// row's median is divided by its floor's median from the same run.
//   sharedlib_bench_windows [--repetitions=N] [--batch-ms=M]

#include "../TraceSink.h"

#include <storage/sharedlib/DynamicLoader.h>
#include <storage/sharedlib/ErrorCode.h>
#include <storage/sharedlib/Handle.h>
#include <storage/sharedlib/Loaders.h>
#include <storage/sharedlib/SharedLibrary.h>

#include <boost/dll/shared_library.hpp>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace sl = storage::sharedlib;

const char* const hitName = "kxbench_add";

template <class T>
void keep(T value) {
    asm volatile("" : : "r"(value) : "memory");
}

std::wstring pluginFile() {
    std::wstring self(MAX_PATH, L'\0');
    const DWORD length = GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
    self.resize(length);
    return self.substr(0, self.find_last_of(L"\\/") + 1) + L"libkxbench_plugin.dll";
}

using Clock = std::chrono::steady_clock;

// One row: runs its operation `iterations` times and returns the nanoseconds per operation.
struct Row {
    Row(std::string inGroup, std::string inName, bool inTraced, std::function<void(long)> inRun)
        : group(std::move(inGroup)), name(std::move(inName)), traced(inTraced), run(std::move(inRun)) {}

    std::string group;
    std::string name;
    bool traced;
    std::function<void(long iterations)> run;
    long iterations = 1;
    std::vector<double> samples;
};

double timed(Row& row, long iterations) {
    std::unique_ptr<kxbench::TraceScope> tracing;
    if (row.traced) {
        tracing = std::make_unique<kxbench::TraceScope>();
    }
    const auto start = Clock::now();
    row.run(iterations);
    const auto end = Clock::now();
    return std::chrono::duration<double, std::nano>(end - start).count() / static_cast<double>(iterations);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

long argument(int argc, char** argv, const char* name, long fallback) {
    const std::size_t length = std::strlen(name);
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], name, length) == 0 && argv[i][length] == '=') {
            return std::strtol(argv[i] + length + 1, nullptr, 10);
        }
    }
    return fallback;
}

} // namespace

int main(int argc, char** argv) {
    const long repetitions = argument(argc, argv, "--repetitions", 40);
    const double batchNs = static_cast<double>(argument(argc, argv, "--batch-ms", 2)) * 1e6;

    const std::wstring file = pluginFile();
    const std::u16string text(file.begin(), file.end());
    const sl::Path path(text);
    const std::string hit = hitName;
    const std::shared_ptr<sl::DynamicLoader> loader = sl::defaultLoader();
    sl::ErrorCode error;
    // Held for the whole run, so every load below finds the library mapped.
    HMODULE raw = LoadLibraryW(file.c_str());
    void* native = loader->load(path, error);
    auto handle = std::make_shared<sl::detail::Handle>(path, error, loader);
    sl::SharedLibrary library = sl::SharedLibrary::load(path, error, loader);
    boost::dll::shared_library boostLibrary(file);
    if (raw == nullptr || native == nullptr || error || !boostLibrary.is_loaded()) {
        std::fprintf(stderr, "sharedlib_bench_windows: cannot load %ls: %s\n", file.c_str(), error.toString().c_str());
        return 1;
    }

    std::vector<Row> rows;
    auto add = [&rows](const char* group, const char* name, std::function<void(long)> run) {
        rows.emplace_back(group, name, false, run);
        rows.emplace_back(group, std::string(name) + "_traced", true, std::move(run));
    };
    rows.emplace_back("lookup_hit", "raw_GetProcAddress", false, [&](long n) {
        for (long i = 0; i < n; ++i) {
            keep(GetProcAddress(raw, hit.c_str()));
        }
    });
    rows.emplace_back("lookup_hit", "boost_dll_get", false, [&](long n) {
        for (long i = 0; i < n; ++i) {
            keep(&boostLibrary.get<int(int, int)>(hit));
        }
    });
    add("lookup_hit", "ours_loader", [&](long n) {
        for (long i = 0; i < n; ++i) {
            sl::ErrorCode e;
            keep(loader->find(native, hit, e));
        }
    });
    add("lookup_hit", "ours_handle", [&](long n) {
        for (long i = 0; i < n; ++i) {
            sl::ErrorCode e;
            keep(handle->findSymbol(hit, e));
        }
    });
    add("lookup_hit", "ours_library", [&](long n) {
        for (long i = 0; i < n; ++i) {
            sl::ErrorCode e;
            keep(library.findSymbol(hit, e));
        }
    });
    rows.emplace_back("load_mapped", "raw_LoadLibraryW_FreeLibrary", false, [&](long n) {
        for (long i = 0; i < n; ++i) {
            FreeLibrary(LoadLibraryW(file.c_str()));
        }
    });
    rows.emplace_back("load_mapped", "boost_dll", false, [&](long n) {
        for (long i = 0; i < n; ++i) {
            boost::dll::shared_library loaded(file);
            keep(&loaded);
        }
    });
    add("load_mapped", "ours_loader", [&](long n) {
        for (long i = 0; i < n; ++i) {
            sl::ErrorCode e;
            loader->unload(loader->load(path, e), e);
        }
    });
    add("load_mapped", "ours_library", [&](long n) {
        for (long i = 0; i < n; ++i) {
            sl::ErrorCode e;
            sl::SharedLibrary loaded = sl::SharedLibrary::load(path, e, loader);
            keep(&loaded);
        }
    });

    // Batch sizes from a warmed-up first pass, so that one batch takes about batchNs.
    for (Row& row : rows) {
        timed(row, 100);
        const double perOperation = timed(row, 1000);
        row.iterations = std::max(100L, static_cast<long>(batchNs / std::max(perOperation, 1.0)));
    }
    std::mt19937 random(12345);
    std::vector<std::size_t> order(rows.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    for (long round = 0; round < repetitions; ++round) {
        std::shuffle(order.begin(), order.end(), random);
        for (const std::size_t i : order) {
            rows[i].samples.push_back(timed(rows[i], rows[i].iterations));
        }
    }

    std::map<std::string, double> medians;
    for (const Row& row : rows) {
        medians[row.group + "/" + row.name] = median(row.samples);
    }
    const std::map<std::string, std::string> floors = {{"lookup_hit", "raw_GetProcAddress"},
                                                       {"load_mapped", "raw_LoadLibraryW_FreeLibrary"}};
    std::printf("Medians of %ld interleaved repetitions; ratio = row / the raw calls' row, same run.\n", repetitions);
    std::printf("%-12s %-34s %12s %8s %12s\n", "case", "row", "median", "/ raw", "spread");
    for (const Row& row : rows) {
        const double m = medians[row.group + "/" + row.name];
        const double floor = medians[row.group + "/" + floors.at(row.group)];
        std::vector<double> sorted = row.samples;
        std::sort(sorted.begin(), sorted.end());
        // The middle half of the samples, relative to the median: what a second run may move by.
        const double spread = (sorted[sorted.size() * 3 / 4] - sorted[sorted.size() / 4]) / m;
        std::printf("%-12s %-34s %9.1f ns %8.3f %11.1f%%\n", row.group.c_str(), row.name.c_str(), m, m / floor,
                    spread * 100);
    }
    struct Target {
        const char* label;
        std::string row;
        std::string peer;
        double limit;
    };
    const Target targets[] = {
        {"loader look-up / raw GetProcAddress", "lookup_hit/ours_loader", "lookup_hit/raw_GetProcAddress", 1.03},
        {"detail::Handle look-up / raw GetProcAddress", "lookup_hit/ours_handle", "lookup_hit/raw_GetProcAddress",
         1.05},
        {"SharedLibrary look-up / raw GetProcAddress", "lookup_hit/ours_library", "lookup_hit/raw_GetProcAddress",
         1.15},
        {"detail::Handle look-up / Boost.DLL get", "lookup_hit/ours_handle", "lookup_hit/boost_dll_get", 1.0},
    };
    std::printf("\nTargets (tracing off):\n");
    for (const Target& t : targets) {
        const double r = medians[t.row] / medians[t.peer];
        std::printf("  [%-6s] %s <= %g: %.3f\n", r <= t.limit ? "met" : "missed", t.label, t.limit, r);
    }

    loader->unload(native, error);
    FreeLibrary(raw);
    return 0;
}
