// Whether a load, a look-up and a free cost the same however many libraries are loaded: N distinct
// libraries are loaded, looked up in and freed, through the loader and through raw dlopen, dlsym
// and dlclose in the same run. The counters are the time per operation of each phase; the ratio of
// the two rows at one N is the loader's overhead there, and it should not grow with N.

#include "BenchSupport.h"

#include <storage/sharedlib/DynamicLoader.h>
#include <storage/sharedlib/ErrorCode.h>
#include <storage/sharedlib/Loaders.h>

#include <benchmark/benchmark.h>

#include <dlfcn.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace sl = storage::sharedlib;

namespace {

constexpr std::size_t s_largestCount = 10000;

using Clock = std::chrono::steady_clock;

// Made once, on first use: ten thousand copies take a while to write.
const std::vector<std::string>& copies() {
    static const auto pool = [] { return std::make_unique<kxbench::CopyPool>(s_largestCount); }();
    return pool->files();
}

struct PhaseTimes {
    double load = 0;
    double find = 0;
    double free = 0;
};

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void report(benchmark::State& state, const PhaseTimes& total, std::size_t count) {
    const double operations = static_cast<double>(state.iterations()) * static_cast<double>(count);
    state.counters["load_us"] = total.load * 1e6 / operations;
    state.counters["find_us"] = total.find * 1e6 / operations;
    state.counters["free_us"] = total.free * 1e6 / operations;
    state.counters["cycle_us"] = (total.load + total.find + total.free) * 1e6 / operations;
}

template <typename Load, typename Find, typename Free>
void cycle(benchmark::State& state, Load load, Find find, Free free) {
    const auto count = static_cast<std::size_t>(state.range(0));
    const std::vector<std::string>& files = copies();
    std::vector<void*> handles(count);
    PhaseTimes total;
    for (auto _ : state) {
        auto start = Clock::now();
        for (std::size_t i = 0; i < count; ++i) {
            handles[i] = load(files[i]);
        }
        total.load += secondsSince(start);
        start = Clock::now();
        for (void* handle : handles) {
            kxbench::keep(find(handle));
        }
        total.find += secondsSince(start);
        start = Clock::now();
        for (void* handle : handles) {
            free(handle);
        }
        total.free += secondsSince(start);
        for (void* handle : handles) {
            if (handle == nullptr) {
                state.SkipWithError("a copy did not load");
                return;
            }
        }
    }
    report(state, total, count);
}

void growthRaw(benchmark::State& state) {
    cycle(
        state, [](const std::string& file) { return dlopen(file.c_str(), kxbench::openFlags); },
        [](void* handle) { return dlsym(handle, kxbench::hitName); },
        [](void* handle) {
            if (handle != nullptr) {
                dlclose(handle);
            }
        });
}

void growthLoader(benchmark::State& state) {
    const std::shared_ptr<sl::DynamicLoader> loader = sl::defaultLoader();
    std::vector<sl::Path> paths;
    for (const std::string& file : copies()) {
        paths.push_back(sl::Path::fromUtf8(file));
    }
    const std::string hit = kxbench::hitName;
    std::size_t next = 0;
    cycle(
        state,
        [&](const std::string& /*file*/) {
            sl::ErrorCode error;
            void* handle = loader->load(paths[next], error);
            next = next + 1 == static_cast<std::size_t>(state.range(0)) ? 0 : next + 1;
            return handle;
        },
        [&](void* handle) {
            sl::ErrorCode error;
            return loader->find(handle, hit, error);
        },
        [&](void* handle) {
            sl::ErrorCode error;
            if (handle != nullptr) {
                loader->unload(handle, error);
            }
        });
}

// One pass at the largest N already takes seconds, so the largest counts run few iterations.
void counts(benchmark::internal::Benchmark* bench) {
    bench->Arg(10)->Arg(100)->Arg(1000)->Arg(static_cast<std::int64_t>(s_largestCount));
    bench->Unit(benchmark::kMillisecond)->MinTime(0.5);
}

BENCHMARK(growthRaw)->Apply(counts);
BENCHMARK(growthLoader)->Apply(counts);

} // namespace
