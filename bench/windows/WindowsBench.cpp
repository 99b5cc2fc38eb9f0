// The look-up and mapped-load rows on Windows (or Wine): raw LoadLibraryW/GetProcAddress/
// FreeLibrary, Boost.DLL, and ours through the loader, detail::Handle and SharedLibrary,
// with tracing off and on. Google Benchmark is not built for this target, so this driver
// does what the Linux runs ask of it: each row is timed in batches of a few milliseconds,
// all rows once per round in a new random order, and each ratio is taken within a round
// and printed as its median over the rounds with the middle half of the rounds beside it.
//   sharedlib_bench_windows [--repetitions=N] [--batch-ms=M] [--filter=TEXT]
// --filter keeps the rows whose "case/row" contains TEXT, and the untraced rows of their
// cases, which the ratios divide by.

#include "../TraceSink.h"

#include <storage/sharedlib/DynamicLoader.h>
#include <storage/sharedlib/ErrorCode.h>
#include <storage/sharedlib/Handle.h>
#include <storage/sharedlib/Inspect.h>
#include <storage/sharedlib/Loaders.h>
#include <storage/sharedlib/SharedLibrary.h>

#include <boost/dll/shared_library.hpp>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace sl = storage::sharedlib;

const char* const hitName = "kxbench_add";

template <class T>
void keep(T value) {
    // The empty asm takes the value in a register and claims to touch memory, so the compiler must
    // compute the value and finish pending stores. T therefore has to fit a register, which is why
    // callers pass pointers and not objects.
    asm volatile("" : : "r"(value) : "memory");
}

std::wstring pluginFile(const wchar_t* name = L"libkxbench_plugin.dll") {
    std::wstring self(MAX_PATH, L'\0');
    const DWORD length = GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
    // The returned length leaves out the terminator, so this cuts off the unused zero padding.
    self.resize(length);
    // For C:\bench\run.exe the last separator is at index 8, so the first 9 characters, C:\bench\,
    // are kept. With no separator, npos + 1 wraps to 0 and the bare name is returned.
    return self.substr(0, self.find_last_of(L"\\/") + 1) + name;
}

// wchar_t is 16 bits wide on Windows, so copying unit by unit keeps the UTF-16 text unchanged,
// surrogate pairs included.
sl::Path pathOf(const std::wstring& file) { return sl::Path(std::u16string(file.begin(), file.end())); }

// The ordinal the export table gives `name`, read from the file as the library reads it.
std::uint32_t ordinalOf(const sl::Path& file, const std::string& name) {
    // The loop reads a data member of a temporary, which keeps the whole inspected image alive
    // until the loop ends.
    for (const sl::ImageExport& entry : sl::inspectImage(file).exports) {
        if (entry.name == name) {
            return entry.ordinal;
        }
    }
    // 0 means that no export carries the name.
    return 0;
}

using Clock = std::chrono::steady_clock;

// One row: runs its operation `iterations` times and returns the nanoseconds per operation.
struct Row {
    Row(std::string inGroup, std::string inName, bool inTraced, std::function<void(long)> inRun)
        : group(std::move(inGroup)), name(std::move(inName)), traced(inTraced), run(std::move(inRun)) {}

    std::string group;
    std::string name;
    bool traced;
    // The callable contains the loop itself, so the cost of one std::function call is spread over
    // a whole batch instead of being added to each operation.
    std::function<void(long iterations)> run;
    // Replaced by main's calibration pass before the first recorded round.
    long iterations = 1;
    // A load that costs milliseconds is timed in fewer than the usual 100 a batch.
    long fewestIterations = 100;
    // One entry per round, in round order. The ratios pair rows by this index, so each row must
    // add exactly one sample in each round.
    std::vector<double> samples;
};

// The trace scope is set up before the first clock reading and torn down after the second, so
// adding and removing the sink is not timed. It also ends with the batch, so an untraced row that
// runs next finds the channel off again. A batch of 5,000,000 ns over 50,000 iterations returns
// 100.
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

double quantile(std::vector<double> values, double q) {
    std::sort(values.begin(), values.end());
    const double position = static_cast<double>(values.size() - 1) * q;
    const auto low = static_cast<std::size_t>(std::floor(position));
    // At q = 1 low is already the last index; the clamp keeps high inside the vector.
    const std::size_t high = std::min(low + 1, values.size() - 1);
    return values[low] + (values[high] - values[low]) * (position - static_cast<double>(low));
}

// Within 3 % either way, a median is taken to hold on a second run.
constexpr double noisyBeyond = 0.03;

// A figure over the rounds: median, middle half, and the median's 95 % confidence interval
// (distribution-free: the k-th smallest and k-th largest of the values).
struct Spread {
    // Needs at least one value. Sorting here is what lets the interval ends be read by index
    // below.
    explicit Spread(std::vector<double> inValues) : values(std::move(inValues)) {
        std::sort(values.begin(), values.end());
        median = quantile(values, 0.5);
        q1 = quantile(values, 0.25);
        q3 = quantile(values, 0.75);
        const double n = static_cast<double>(values.size());
        // With 200 rounds, (200 - 1.96 * 14.14) / 2 is about 86.1, so k is 86 and the interval
        // runs from values[85] to values[114]. With four rounds or fewer the floor is 0 or less,
        // and the lower bound of 1 makes the interval the full range of the values.
        const auto k = static_cast<std::size_t>(std::max(1.0, std::floor((n - 1.96 * std::sqrt(n)) / 2)));
        ciLow = values[k - 1];
        ciHigh = values[values.size() - k];
    }
    // One end too far out is enough: for a median of 100, a ciLow below 97 or a ciHigh above 103.
    bool noisy() const { return ciLow < median * (1 - noisyBeyond) || ciHigh > median * (1 + noisyBeyond); }
    std::string text() const {
        char out[64];
        // The text ends in either a tilde or a space, so marked and unmarked figures keep the same
        // width in the table.
        std::snprintf(out, sizeof out, "%.3f [%.3f-%.3f]%s", median, q1, q3, noisy() ? "~" : " ");
        return out;
    }

    std::vector<double> values;
    double median = 0;
    double q1 = 0;
    double q3 = 0;
    double ciLow = 0;
    double ciHigh = 0;
};

// Returns the text after the equals sign of the first match, pointing into argv, or null if the
// option is absent. For --batch-ms=7 that is "7".
const char* argument(int argc, char** argv, const char* name) {
    const std::size_t length = std::strlen(name);
    for (int i = 1; i < argc; ++i) {
        // Once strncmp has matched all of name, argv[i][length] is at worst the terminator, so
        // reading it is in bounds. Requiring '=' there keeps --filters=x from being taken for
        // --filter.
        if (std::strncmp(argv[i], name, length) == 0 && argv[i][length] == '=') {
            return argv[i] + length + 1;
        }
    }
    return nullptr;
}

// The fallback applies only when the option is absent. strtol reads the leading digits and drops
// the rest, so 12x gives 12.
long number(int argc, char** argv, const char* name, long fallback) {
    const char* value = argument(argc, argv, name);
    return value != nullptr ? std::strtol(value, nullptr, 10) : fallback;
}

// What a row is divided by besides the raw calls: the rows below it, whose times add up.
struct Below {
    // Full "group/row" keys, spelled as in main's byName map. A key that is not in the map leaves
    // the ratio blank rather than failing.
    std::vector<std::string> rows;
    const char* label;
};

Below belowOf(const std::string& group, const std::string& name) {
    const std::string traced = "_traced";
    // The size test comes first because name.size() - traced.size() would wrap for a shorter name
    // and compare would throw. For lookup_hit, ours_loader_traced leads to lookup_hit/ours_loader,
    // so a traced row shows what tracing multiplies its time by.
    if (name.size() > traced.size() && name.compare(name.size() - traced.size(), traced.size(), traced) == 0) {
        return {{group + "/" + name.substr(0, name.size() - traced.size())}, "untraced"};
    }
    if (group == "lookup_hit") {
        if (name == "ours_loader" || name == "ours_handle") {
            // The platform call is the raw row itself: what the stand-in is on Linux.
            return {{"lookup_hit/raw_GetProcAddress"}, "raw"};
        }
        if (name == "ours_library") {
            return {{"lookup_hit/ours_handle", "lookup_hit/std_mutex_lock_unlock"}, "Handle+mutex"};
        }
    }
    if (group == "lookup_ordinal") {
        if (name == "ours_handle") {
            return {{"lookup_ordinal/raw_GetProcAddress"}, "raw"};
        }
        if (name == "ours_library") {
            // The mutex row is registered under lookup_hit alone, so this sum crosses groups. If a
            // filter drops lookup_hit, the ratio is left out.
            return {{"lookup_ordinal/ours_handle", "lookup_hit/std_mutex_lock_unlock"}, "Handle+mutex"};
        }
    }
    if (group == "load_signed") {
        if (name == "ours_signed" || name == "ours_signed_alone") {
            return {{"load_signed/ours_restricted"}, "restricted"};
        }
        if (name == "ours_signed_unmapped") {
            return {{"load_signed/ours_restricted_unmapped"}, "restricted"};
        }
    }
    if (group == "load_mapped") {
        if (name == "ours_loader") {
            return {{"load_mapped/raw_LoadLibraryW_FreeLibrary"}, "raw"};
        }
        if (name == "ours_flags_loader") {
            return {{"load_mapped/ours_restricted_loader"}, "restricted"};
        }
        if (name == "ours_library") {
            return {{"load_mapped/ours_loader"}, "loader"};
        }
    }
    // An empty list means that nothing lies below, and ratio answers it with null.
    return {{}, ""};
}

} // namespace

int main(int argc, char** argv) {
    const long repetitions = number(argc, argv, "--repetitions", 200);
    // Milliseconds to nanoseconds: the default 5 becomes 5,000,000.
    const double batchNs = static_cast<double>(number(argc, argv, "--batch-ms", 5)) * 1e6;
    const char* const filterArgument = argument(argc, argv, "--filter");
    // An empty text, whether given or by default, means no filtering.
    const std::string filter = filterArgument != nullptr ? filterArgument : "";

    const std::wstring file = pluginFile();
    const std::u16string text(file.begin(), file.end());
    const sl::Path path(text);
    const std::string hit = hitName;
    const std::shared_ptr<sl::DynamicLoader> loader = sl::defaultLoader();
    // The restricted loader, and the flags loader asked for what it asks an absolute path with.
    const std::shared_ptr<sl::DynamicLoader> restricted = sl::restrictedSearchLoader();
    const std::shared_ptr<sl::DynamicLoader> flags =
        sl::searchFlagsLoader(sl::SearchFlags::dllLoadDir | sl::SearchFlags::defaultDirs);
    sl::ErrorCode error;
    // Held for the whole run, so every load below finds the library mapped.
    HMODULE raw = LoadLibraryW(file.c_str());
    // This load and the handle, library and Boost object after it are separate holds on one
    // module, so each look-up row works through a handle its own layer obtained.
    void* native = loader->load(path, error);
    auto handle = std::make_shared<sl::detail::Handle>(path, error, loader);
    sl::SharedLibrary library = sl::SharedLibrary::load(path, error, loader);
    boost::dll::shared_library boostLibrary(file);
    if (raw == nullptr || native == nullptr || error || !boostLibrary.is_loaded()) {
        std::fprintf(stderr, "sharedlib_bench_windows: cannot load %ls: %s\n", file.c_str(), error.toString().c_str());
        return 1;
    }

    std::vector<Row> rows;
    // Registers the same operation twice, untraced and traced. The callable is copied into the
    // first row before it is moved into the second, so the order matters. belowOf relies on the
    // _traced ending to find the plain twin.
    auto add = [&rows](const char* group, const char* name, std::function<void(long)> run) {
        rows.emplace_back(group, name, false, run);
        rows.emplace_back(group, std::string(name) + "_traced", true, std::move(run));
    };
    // The callables capture main's locals by reference, so they may only run while main is active,
    // which holds because rows is itself a local.
    rows.emplace_back("lookup_hit", "raw_GetProcAddress", false, [&](long n) {
        for (long i = 0; i < n; ++i) {
            keep(GetProcAddress(raw, hit.c_str()));
        }
    });
    rows.emplace_back("lookup_hit", "boost_dll_get", false, [&](long n) {
        for (long i = 0; i < n; ++i) {
            // get returns a reference to the function, and taking its address gives keep a value
            // that fits a register.
            keep(&boostLibrary.get<int(int, int)>(hit));
        }
    });
    // What SharedLibrary's look-up adds to Handle's: one uncontended lock and unlock.
    std::mutex mutex;
    // belowOf and the targets look this row up by its exact name, as they do the others; a renamed
    // row would turn those ratios into blanks or n/a.
    rows.emplace_back("lookup_hit", "std_mutex_lock_unlock", false, [&](long n) {
        for (long i = 0; i < n; ++i) {
            const std::lock_guard<std::mutex> lock(mutex);
            // The memory barrier inside the locked region stops the compiler from merging
            // successive lock and unlock pairs.
            keep(&mutex);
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
    // The same function by its ordinal: the raw call with MAKEINTRESOURCEA, ours through Ordinal.
    const std::uint32_t ordinal = ordinalOf(path, hit);
    // GetProcAddress takes a pointer whose upper bits are zero as an ordinal in the low 16 bits
    // and not as the address of a name. From here on, number names this constant and hides the
    // parsing function above.
    LPCSTR const number = MAKEINTRESOURCEA(ordinal);
    rows.emplace_back("lookup_ordinal", "raw_GetProcAddress", false, [&](long n) {
        for (long i = 0; i < n; ++i) {
            keep(GetProcAddress(raw, number));
        }
    });
    add("lookup_ordinal", "ours_handle", [&](long n) {
        for (long i = 0; i < n; ++i) {
            sl::ErrorCode e;
            keep(handle->findSymbol(sl::Ordinal(ordinal), e));
        }
    });
    add("lookup_ordinal", "ours_library", [&](long n) {
        for (long i = 0; i < n; ++i) {
            sl::ErrorCode e;
            keep(library.findSymbol(sl::Ordinal(ordinal), e));
        }
    });
    rows.emplace_back("load_mapped", "raw_LoadLibraryW_FreeLibrary", false, [&](long n) {
        for (long i = 0; i < n; ++i) {
            FreeLibrary(LoadLibraryW(file.c_str()));
        }
    });
    rows.emplace_back("load_mapped", "boost_dll", false, [&](long n) {
        for (long i = 0; i < n; ++i) {
            // The object is destroyed at the end of the iteration, so the row times the release as
            // well as the load.
            boost::dll::shared_library loaded(file);
            keep(&loaded);
        }
    });
    add("load_mapped", "ours_loader", [&](long n) {
        for (long i = 0; i < n; ++i) {
            sl::ErrorCode e;
            // The inner load runs first and its result goes straight to unload, which keeps the
            // module's count level from one iteration to the next.
            loader->unload(loader->load(path, e), e);
        }
    });
    // Untraced only: the traced twins switch on the plain loader's channel alone.
    for (const auto& [name, through] :
         {std::pair{"ours_restricted_loader", restricted}, std::pair{"ours_flags_loader", flags}}) {
        // The init-capture copies the shared_ptr, because C++17 does not let a lambda capture a
        // structured binding directly and the list of pairs is gone once the loop ends.
        rows.emplace_back("load_mapped", name, false, [&path, through = through](long n) {
            for (long i = 0; i < n; ++i) {
                sl::ErrorCode e;
                through->unload(through->load(path, e), e);
            }
        });
    }
    add("load_mapped", "ours_library", [&](long n) {
        for (long i = 0; i < n; ++i) {
            sl::ErrorCode e;
            // As in the Boost row, leaving the iteration drops the library, so load and release
            // are timed together.
            sl::SharedLibrary loaded = sl::SharedLibrary::load(path, e, loader);
            keep(&loaded);
        }
    });

#if defined(KX_BENCH_SIGNED)
    // The signed-only loader beside the restricted one, whose search and flags it loads with: on
    // a signed copy held mapped for the run, and on one that each load maps afresh.
    const std::wstring signedFile = pluginFile(L"libkxbench_plugin_signed.dll");
    const std::wstring unmappedFile = pluginFile(L"libkxbench_plugin_signed_unmapped.dll");
    const sl::Path signedPath = pathOf(signedFile);
    const sl::Path unmappedPath = pathOf(unmappedFile);
    HMODULE rawSigned = LoadLibraryW(signedFile.c_str());
    const std::shared_ptr<sl::DynamicLoader> signedOnly = sl::signedOnlyLoader();
    // Without its dependencies' checks: what the signature check alone costs.
    sl::SignaturePolicy alone;
    // Only this field differs from the default policy, so the gap between the two signed-only rows
    // comes from the dependency checks.
    alone.dependencies = sl::SignaturePolicy::Dependencies::unchecked;
    const std::shared_ptr<sl::DynamicLoader> signedAlone = sl::signedOnlyLoader(alone);
    sl::ErrorCode signedError;
    // A trial load ends the run early if the signed copy is refused. It is unloaded at once,
    // leaving rawSigned as the lasting hold. The unmapped copy is not touched here, since a
    // lasting hold on it would change what its rows measure.
    signedOnly->unload(signedOnly->load(signedPath, signedError), signedError);
    if (rawSigned == nullptr || signedError) {
        std::fprintf(stderr, "sharedlib_bench_windows: cannot load %ls signed-only: %s\n", signedFile.c_str(),
                     signedError.toString().c_str());
        return 1;
    }
    const auto loadRows = [&rows](const char* name, const std::shared_ptr<sl::DynamicLoader>& through,
                                  const sl::Path& loaded) {
        // The loader and path are captured by value because the callable outlives this helper's
        // reference parameters.
        rows.emplace_back("load_signed", name, false, [through, loaded](long n) {
            for (long i = 0; i < n; ++i) {
                sl::ErrorCode e;
                through->unload(through->load(loaded, e), e);
            }
        });
        // Applies to the row just added, so it must follow emplace_back. At 2,000,000 ns per load
        // a 5,000,000 ns batch would hold 2 loads; this raises it to 5, where the default would
        // force 100.
        rows.back().fewestIterations = 5;
    };
    loadRows("ours_restricted", restricted, signedPath);
    loadRows("ours_signed", signedOnly, signedPath);
    loadRows("ours_signed_alone", signedAlone, signedPath);
    loadRows("ours_restricted_unmapped", restricted, unmappedPath);
    loadRows("ours_signed_unmapped", signedOnly, unmappedPath);
#endif

    if (!filter.empty()) {
        std::vector<std::string> groups;
        for (const Row& row : rows) {
            if ((row.group + "/" + row.name).find(filter) != std::string::npos) {
                // A group is added once per matching row; the duplicates do no harm, as the list
                // is only searched for membership.
                groups.push_back(row.group);
            }
        }
        if (groups.empty()) {
            std::fprintf(stderr, "sharedlib_bench_windows: no row matches --filter=%s\n", filter.c_str());
            return 1;
        }
        rows.erase(std::remove_if(rows.begin(), rows.end(),
                                  [&](const Row& row) {
                                      const bool caseKept =
                                          std::find(groups.begin(), groups.end(), row.group) != groups.end();
                                      const bool matches =
                                          (row.group + "/" + row.name).find(filter) != std::string::npos;
                                      // A row stays if its group has a match and it either matches
                                      // itself or is untraced. With ours_handle_traced as the
                                      // filter, both look-up groups keep their untraced rows and
                                      // that one traced row, while load_mapped goes completely.
                                      return !caseKept || (!matches && row.traced);
                                  }),
                   rows.end());
    }

    // Batch sizes from a warmed-up first pass, so that one batch takes about batchNs.
    for (Row& row : rows) {
        // The first pass only warms caches and lazy set-up; its time is thrown away and the second
        // pass sets the batch size.
        timed(row, 100);
        const double perOperation = timed(row, 1000);
        // At 50 ns per operation a 5,000,000 ns batch gets 100,000 iterations. Treating anything
        // under 1 ns as 1 ns avoids a division by zero and caps the count at batchNs.
        row.iterations = std::max(row.fewestIterations, static_cast<long>(batchNs / std::max(perOperation, 1.0)));
    }
    // The fixed seed gives the same sequence of orders on each run of the same build with the same
    // rows.
    std::mt19937 random(12345);
    std::vector<std::size_t> order(rows.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    const auto start = Clock::now();
    for (long round = 0; round < repetitions; ++round) {
        std::shuffle(order.begin(), order.end(), random);
        for (const std::size_t i : order) {
            // The order decides only when a row runs; its sample still lands at the index of the
            // current round.
            rows[i].samples.push_back(timed(rows[i], rows[i].iterations));
        }
    }
    // Covers the recorded rounds only, not the set-up or the calibration.
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

    std::map<std::string, const Row*> byName;
    for (const Row& row : rows) {
        // The map points into rows, so rows must not grow, shrink or be reordered from here on.
        byName[row.group + "/" + row.name] = &row;
    }
    // This row over the sum of `refs`, round by round.
    auto ratio = [&](const std::string& row, const std::vector<std::string>& refs) -> std::unique_ptr<Spread> {
        // Presence is tested with count because operator[] would insert a null pointer for an
        // unknown name, and the loop below would then dereference it.
        if (byName.count(row) == 0 || refs.empty()) {
            return nullptr;
        }
        for (const std::string& ref : refs) {
            if (byName.count(ref) == 0) {
                return nullptr;
            }
        }
        std::vector<double> values;
        for (long round = 0; round < repetitions; ++round) {
            double sum = 0;
            for (const std::string& ref : refs) {
                // The references are added up before dividing: a library look-up of 60 ns over a
                // Handle row of 40 and a mutex row of 15 gives 60 / 55, about 1.09.
                sum += byName[ref]->samples[static_cast<std::size_t>(round)];
            }
            values.push_back(byName[row]->samples[static_cast<std::size_t>(round)] / sum);
        }
        return std::make_unique<Spread>(values);
    };
    // Each group needs an entry here, since the table loop uses at, which throws for a missing
    // key. load_signed has no raw row, so its "/ raw" column divides by the restricted loader.
    const std::map<std::string, std::string> floors = {{"lookup_hit", "raw_GetProcAddress"},
                                                       {"lookup_ordinal", "raw_GetProcAddress"},
                                                       {"load_mapped", "raw_LoadLibraryW_FreeLibrary"},
                                                       {"load_signed", "ours_restricted"}};
    std::printf("%ld rounds of %.0f ms batches in %.0f s. Each ratio is taken within a round and printed as its\n"
                "median over the rounds [middle half]; ~ marks a median not pinned to within %.0f %% (its 95 %%\n"
                "confidence interval is wider). raw: the raw kernel32 calls; below: the layer the row stands on\n"
                "(Handle+mutex: Handle's row plus a std::mutex lock+unlock from the same round).\n",
                repetitions, batchNs / 1e6, seconds, noisyBeyond * 100);
    std::printf("%-12s %-30s %13s %22s %22s %-13s %10s\n", "case", "row", "median", "/ raw", "/ below", "below",
                "/ boost");
    for (const Row& row : rows) {
        const std::string name = row.group + "/" + row.name;
        const Spread time(row.samples);
        const std::string floor = row.group + "/" + floors.at(row.group);
        // The floor row would only show 1 against itself, and traced rows are compared with their
        // untraced twin instead.
        const auto toRaw = name != floor && !row.traced ? ratio(name, {floor}) : nullptr;
        const Below below = belowOf(row.group, row.name);
        const auto toBelow = ratio(name, below.rows);
        const std::string boost = row.group == "lookup_hit" ? "lookup_hit/boost_dll_get" : "load_mapped/boost_dll";
        const bool hasBoost = row.group == "lookup_hit" || row.group == "load_mapped";
        // rfind with position 0 can match only at the start, so this is a prefix test. The groups
        // without a Boost row are held back by hasBoost, whatever name boost was given above.
        const auto toBoost =
            hasBoost && row.name.rfind("ours_", 0) == 0 && !row.traced ? ratio(name, {boost}) : nullptr;
        char boostText[16] = "";
        if (toBoost) {
            std::snprintf(boostText, sizeof boostText, "%.3f", toBoost->median);
        }
        std::printf("%-12s %-30s %10.1f ns%s %22s %22s %-13s %10s\n", row.group.c_str(), row.name.c_str(), time.median,
                    time.noisy() ? "~" : " ", toRaw ? toRaw->text().c_str() : "",
                    toBelow ? toBelow->text().c_str() : "", toBelow ? below.label : "", boostText);
    }
    struct Target {
        const char* label;
        std::string row;
        std::vector<std::string> refs;
        double limit;
    };
    // The refs of a target are summed by ratio, and its limit is inclusive: a median equal to the
    // limit is not a miss.
    const Target targets[] = {
        {"loader look-up / raw GetProcAddress (the platform call)",
         "lookup_hit/ours_loader",
         {"lookup_hit/raw_GetProcAddress"},
         1.03},
        {"detail::Handle look-up / Boost.DLL get", "lookup_hit/ours_handle", {"lookup_hit/boost_dll_get"}, 1.0},
        {"SharedLibrary look-up / (Handle's + a std::mutex lock+unlock)",
         "lookup_hit/ours_library",
         {"lookup_hit/ours_handle", "lookup_hit/std_mutex_lock_unlock"},
         1.0},
        {"detail::Handle look-up / raw GetProcAddress",
         "lookup_hit/ours_handle",
         {"lookup_hit/raw_GetProcAddress"},
         1.05},
        {"SharedLibrary look-up / raw GetProcAddress",
         "lookup_hit/ours_library",
         {"lookup_hit/raw_GetProcAddress"},
         1.15},
        {"load+unload via the flags loader / the restricted loader (the same flags)",
         "load_mapped/ours_flags_loader",
         {"load_mapped/ours_restricted_loader"},
         1.03},
    };
    std::printf("\nTargets (tracing off; noise: the limit lies within the median's 95 %% confidence interval, so\n"
                "this run cannot tell):\n");
    const auto report = [](const char* label, const std::unique_ptr<Spread>& r, double limit) {
        // ratio returns null when a filter has removed a row that the target needs.
        if (!r) {
            std::printf("  [n/a   ] %s: a row is not in this run\n", label);
            return;
        }
        // The interval is tested before the median. With a limit of 1.03, an interval of 1.01 to
        // 1.05 is noise even if the median is 1.02; 1.00 to 1.02 is met, and 1.04 to 1.06 is
        // missed.
        const char* verdict = r->ciLow <= limit && limit <= r->ciHigh ? "noise" : r->median <= limit ? "met" : "missed";
        std::printf("  [%-6s] %s <= %g: %.3f [%.3f-%.3f]\n", verdict, label, limit, r->median, r->q1, r->q3);
    };
    for (const Target& t : targets) {
        report(t.label, ratio(t.row, t.refs), t.limit);
    }

    // A look-up by ordinal over its raw call, beside the same by name over its own, round by round.
    const auto overByName = [&](const std::string& ours) -> std::unique_ptr<Spread> {
        // The order matters, as the quotient below picks these by index: ordinal row, its raw
        // call, name row, its raw call.
        const std::string quartet[] = {"lookup_ordinal/" + ours, "lookup_ordinal/raw_GetProcAddress",
                                       "lookup_hit/" + ours, "lookup_hit/raw_GetProcAddress"};
        for (const std::string& needed : quartet) {
            if (byName.count(needed) == 0) {
                return nullptr;
            }
        }
        std::vector<double> values;
        for (long round = 0; round < repetitions; ++round) {
            const auto at = [&](const std::string& row) {
                return byName[row]->samples[static_cast<std::size_t>(round)];
            };
            // With 44 ns over a raw 40 by ordinal and 105 over a raw 100 by name, this is 1.10 /
            // 1.05, about 1.048. Dividing the two ratios cancels the differing cost of the raw
            // calls.
            values.push_back((at(quartet[0]) / at(quartet[1])) / (at(quartet[2]) / at(quartet[3])));
        }
        return std::make_unique<Spread>(values);
    };
    const struct {
        const char* label;
        const char* ours;
    } ordinalTargets[] = {{"detail::Handle look-up by ordinal over raw, / the same by name over raw", "ours_handle"},
                          {"SharedLibrary look-up by ordinal over raw, / the same by name over raw", "ours_library"}};
    for (const auto& t : ordinalTargets) {
        report(t.label, overByName(t.ours), 1.05);
    }
    std::printf("\nReported, no goal: a signed-only load beside the restricted load it makes (the checks\n"
                "dominate it; _alone leaves the dependencies unchecked, so the difference is their walk):\n");
    for (const char* row :
         {"load_signed/ours_signed", "load_signed/ours_signed_alone", "load_signed/ours_signed_unmapped"}) {
        // belowOf expects the bare row name, so the group prefix is cut off first.
        const Below below = belowOf("load_signed", std::string(row).substr(std::strlen("load_signed/")));
        const auto r = ratio(row, below.rows);
        // Without KX_BENCH_SIGNED these rows are not registered, ratio returns null and nothing is
        // printed under the heading.
        if (r) {
            std::printf("  %s / %s: %.1f [%.1f-%.1f]\n", row, below.rows.front().c_str(), r->median, r->q1, r->q3);
        }
    }

#if defined(KX_BENCH_SIGNED)
    FreeLibrary(rawSigned);
#endif
    // Gives back the load made directly through the loader. handle, library and boostLibrary
    // release their own holds in their destructors as main returns.
    loader->unload(native, error);
    FreeLibrary(raw);
    return 0;
}
