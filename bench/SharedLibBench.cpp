// The loader's costs beside the floor (raw dlopen, dlsym, dlclose) and beside other libraries'
// loaders, all in one run so that a ratio of two rows compares them on the same machine state.
// bench/report.py turns the JSON output into ratios.

#include "BenchSupport.h"
#include "RoundRunner.h"
#include "TraceSink.h"

#include <storage/sharedlib/DynamicLoader.h>
#include <storage/sharedlib/ErrorCode.h>
#include <storage/sharedlib/Handle.h>
#include <storage/sharedlib/Loaders.h>
#include <storage/sharedlib/SharedLibrary.h>
#include <storage/sharedlib/SharedLibraryException.h>

#include <fl/filesystem/Path.h>
#include <foundation/log/DiagnosticLogger.h>
#include <kernel32/Kernel32.h>

#define BOOST_DLL_USE_STD_FS
#include <boost/dll/shared_library.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/sources/severity_channel_logger.hpp>

#if KX_BENCH_HAVE_POCO
#include <Poco/Exception.h>
#include <Poco/SharedLibrary.h>
#endif

#if KX_BENCH_HAVE_GMODULE
#include <gmodule.h>
#endif

#include <benchmark/benchmark.h>

#include <dlfcn.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

namespace sl = storage::sharedlib;

namespace {

void* asPointer(FARPROC function) {
    void* pointer = nullptr;
    std::memcpy(&pointer, &function, sizeof pointer);
    return pointer;
}

std::wstring accessForm(const sl::Path& path) {
    return fl::filesystem::detail::make_access_form(fl::filesystem::detail::to_filesystem(path.text()));
}

struct World {
    World() {
        if (raw == nullptr) {
            throw std::runtime_error(std::string("cannot open the fixture: ") + dlerror());
        }
        sl::ErrorCode error;
        handle = std::make_shared<sl::detail::Handle>(pluginPath, error, loader);
        library = sl::SharedLibrary::load(pluginPath, error, loader);
        native = loader->load(pluginPath, error);
        if (error) {
            throw std::runtime_error("cannot load the fixture through the loader: " + error.toString());
        }
        boostLib.load(pluginFsPath, boost::dll::load_mode::rtld_now);
#if KX_BENCH_HAVE_POCO
        pocoLib.load(pluginFile, Poco::SharedLibrary::SHLIB_LOCAL);
#endif
#if KX_BENCH_HAVE_GMODULE
        gmodule = g_module_open(pluginFile.c_str(), G_MODULE_BIND_LOCAL);
        if (gmodule == nullptr) {
            throw std::runtime_error(std::string("GModule cannot open the fixture: ") + g_module_error());
        }
#endif
        for (const std::string& file : copies.files()) {
            copyPaths.push_back(sl::Path::fromUtf8(file));
            copyFsPaths.emplace_back(file);
            copyAccess.push_back(accessForm(copyPaths.back()));
        }
        findSignature = kxbench::signatureOf([this] {
            sl::ErrorCode ignored;
            loader->find(native, hit, ignored);
        });
        loadSignature = kxbench::signatureOf([this] {
            sl::ErrorCode ignored;
            loader->unload(loader->load(pluginPath, ignored), ignored);
        });
        void* extra = loader->load(pluginPath, error);
        unloadSignature = kxbench::signatureOf([this, extra] {
            sl::ErrorCode ignored;
            loader->unload(extra, ignored);
        });
    }

    ~World() {
        sl::ErrorCode ignored;
        loader->unload(native, ignored);
#if KX_BENCH_HAVE_GMODULE
        g_module_close(gmodule);
#endif
        dlclose(raw);
    }

    World(const World&) = delete;
    World& operator=(const World&) = delete;

    const std::string pluginFile = kxbench::pluginFile;
    const std::string hit = kxbench::hitName;
    const std::string miss = kxbench::missName;
    const std::string missingFile = kxbench::missingFile;
    const sl::Path pluginPath = sl::Path::fromUtf8(pluginFile);
    const sl::Path missingPath = sl::Path::fromUtf8(missingFile);
    const std::filesystem::path pluginFsPath{pluginFile};
    const std::filesystem::path missingFsPath{missingFile};
    const std::wstring pluginAccess = accessForm(pluginPath);
    const std::wstring missingAccess = accessForm(missingPath);

    std::shared_ptr<sl::DynamicLoader> loader = sl::defaultLoader();
    // The restricted loader, and the flags loader asked for what it asks an absolute path with.
    std::shared_ptr<sl::DynamicLoader> restricted = sl::restrictedSearchLoader();
    std::shared_ptr<sl::DynamicLoader> flags =
        sl::searchFlagsLoader(sl::SearchFlags::dllLoadDir | sl::SearchFlags::defaultDirs);
    // Held for the whole run: every load of the fixture itself below is a reference count bump.
    void* raw = dlopen(pluginFile.c_str(), kxbench::openFlags);
    std::shared_ptr<sl::detail::Handle> handle;
    sl::SharedLibrary library;
    void* native = nullptr;
    boost::dll::shared_library boostLib;
#if KX_BENCH_HAVE_POCO
    Poco::SharedLibrary pocoLib;
#endif
#if KX_BENCH_HAVE_GMODULE
    GModule* gmodule = nullptr;
#endif

    kxbench::CopyPool copies{64};
    std::vector<sl::Path> copyPaths;
    std::vector<std::filesystem::path> copyFsPaths;
    std::vector<std::wstring> copyAccess;

    std::string findSignature;
    std::string loadSignature;
    std::string unloadSignature;
};

World* world = nullptr;

// ---- look-up of an existing symbol

void lookupHitRaw(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(dlsym(world->raw, world->hit.c_str()));
    }
}

void lookupHitBoostDll(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(&world->boostLib.get<int(int, int)>(world->hit));
    }
}

#if KX_BENCH_HAVE_POCO
void lookupHitPoco(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(world->pocoLib.getSymbol(world->hit));
    }
}
#endif

#if KX_BENCH_HAVE_GMODULE
void lookupHitGModule(benchmark::State& state) {
    for (auto _ : state) {
        gpointer symbol = nullptr;
        benchmark::DoNotOptimize(g_module_symbol(world->gmodule, world->hit.c_str(), &symbol));
        benchmark::DoNotOptimize(symbol);
    }
}
#endif

void lookupHitGetProcAddress(benchmark::State& state) {
    const auto module = static_cast<HMODULE>(world->native);
    for (auto _ : state) {
        benchmark::DoNotOptimize(GetProcAddress(module, world->hit.c_str()));
    }
}

void lookupHitLoader(benchmark::State& state) {
    for (auto _ : state) {
        sl::ErrorCode error;
        benchmark::DoNotOptimize(world->loader->find(world->native, world->hit, error));
    }
}

void lookupHitHandleRecord(benchmark::State& state) {
    for (auto _ : state) {
        sl::ErrorCode error;
        benchmark::DoNotOptimize(world->handle->findSymbol(world->hit, error));
    }
}

void lookupHitHandleThrow(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(world->handle->findSymbol(world->hit));
    }
}

void lookupHitLibraryRecord(benchmark::State& state) {
    for (auto _ : state) {
        sl::ErrorCode error;
        benchmark::DoNotOptimize(world->library.findSymbol(world->hit, error));
    }
}

void lookupHitLibraryThrow(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(world->library.findSymbol(world->hit));
    }
}

// What SharedLibrary's look-up adds to Handle's: one uncontended lock and unlock.
void mutexLockUnlock(benchmark::State& state) {
    std::mutex mutex;
    for (auto _ : state) {
        const std::lock_guard<std::mutex> lock(mutex);
        benchmark::DoNotOptimize(&mutex);
    }
}

// ---- look-up of a missing symbol: the error path, its message included

void lookupMissRaw(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(dlsym(world->raw, world->miss.c_str()));
        benchmark::DoNotOptimize(dlerror());
    }
}

void lookupMissBoostDll(benchmark::State& state) {
    for (auto _ : state) {
        try {
            benchmark::DoNotOptimize(&world->boostLib.get<int(int, int)>(world->miss));
        } catch (const std::system_error& e) {
            benchmark::DoNotOptimize(e.what());
        }
    }
}

#if KX_BENCH_HAVE_POCO
void lookupMissPoco(benchmark::State& state) {
    for (auto _ : state) {
        try {
            benchmark::DoNotOptimize(world->pocoLib.getSymbol(world->miss));
        } catch (const Poco::NotFoundException& e) {
            benchmark::DoNotOptimize(e.displayText());
        }
    }
}
#endif

#if KX_BENCH_HAVE_GMODULE
void lookupMissGModule(benchmark::State& state) {
    for (auto _ : state) {
        gpointer symbol = nullptr;
        benchmark::DoNotOptimize(g_module_symbol(world->gmodule, world->miss.c_str(), &symbol));
        benchmark::DoNotOptimize(g_module_error());
    }
}
#endif

void lookupMissGetProcAddress(benchmark::State& state) {
    const auto module = static_cast<HMODULE>(world->native);
    for (auto _ : state) {
        benchmark::DoNotOptimize(GetProcAddress(module, world->miss.c_str()));
        benchmark::DoNotOptimize(GetLastError());
    }
}

void lookupMissLoader(benchmark::State& state) {
    for (auto _ : state) {
        sl::ErrorCode error;
        benchmark::DoNotOptimize(world->loader->find(world->native, world->miss, error));
        benchmark::DoNotOptimize(error.value());
    }
}

void lookupMissHandleRecord(benchmark::State& state) {
    for (auto _ : state) {
        sl::ErrorCode error;
        benchmark::DoNotOptimize(world->handle->findSymbol(world->miss, error));
        benchmark::DoNotOptimize(error.value());
    }
}

// A caller that keeps one record for many look-ups: its message buffer is reused.
void lookupMissHandleRecordReused(benchmark::State& state) {
    sl::ErrorCode error;
    for (auto _ : state) {
        benchmark::DoNotOptimize(world->handle->findSymbol(world->miss, error));
        benchmark::DoNotOptimize(error.value());
    }
}

void lookupMissHandleThrow(benchmark::State& state) {
    for (auto _ : state) {
        try {
            benchmark::DoNotOptimize(world->handle->findSymbol(world->miss));
        } catch (const sl::SharedLibraryException& e) {
            benchmark::DoNotOptimize(e.what());
        }
    }
}

void lookupMissLibraryRecord(benchmark::State& state) {
    for (auto _ : state) {
        sl::ErrorCode error;
        benchmark::DoNotOptimize(world->library.findSymbol(world->miss, error));
        benchmark::DoNotOptimize(error.value());
    }
}

void lookupMissLibraryThrow(benchmark::State& state) {
    for (auto _ : state) {
        try {
            benchmark::DoNotOptimize(world->library.findSymbol(world->miss));
        } catch (const sl::SharedLibraryException& e) {
            benchmark::DoNotOptimize(e.what());
        }
    }
}

// ---- load and unload: of the mapped fixture, of unmapped copies, of a missing file.
// Each takes the paths it is given, so rows differ only in the loader.

struct Target {
    const std::string& file;
    const sl::Path& path;
    const std::filesystem::path& fsPath;
    const std::wstring& access;
};

void loadRaw(const Target& target) {
    void* library = dlopen(target.file.c_str(), kxbench::openFlags);
    benchmark::DoNotOptimize(library);
    if (library != nullptr) {
        dlclose(library);
    } else {
        benchmark::DoNotOptimize(dlerror());
    }
}

void loadBoostDll(const Target& target) {
    boost::dll::shared_library library;
    std::error_code error;
    library.load(target.fsPath, boost::dll::load_mode::rtld_now, error);
    benchmark::DoNotOptimize(library.native());
    benchmark::DoNotOptimize(error.value());
}

#if KX_BENCH_HAVE_POCO
// Local, as every other row loads; Poco binds lazily whatever it is told.
void loadPoco(const Target& target) {
    Poco::SharedLibrary library;
    try {
        library.load(target.file, Poco::SharedLibrary::SHLIB_LOCAL);
        benchmark::DoNotOptimize(library.isLoaded());
        library.unload();
    } catch (const Poco::LibraryLoadException& e) {
        benchmark::DoNotOptimize(e.displayText());
    }
}
#endif

#if KX_BENCH_HAVE_GMODULE
void loadGModule(const Target& target) {
    GModule* library = g_module_open(target.file.c_str(), G_MODULE_BIND_LOCAL);
    benchmark::DoNotOptimize(library);
    if (library != nullptr) {
        g_module_close(library);
    } else {
        benchmark::DoNotOptimize(g_module_error());
    }
}
#endif

// The platform calls our loader makes, with the path already in their form.
void loadStandIn(const Target& target) {
    HMODULE library = LoadLibraryW(target.access.c_str());
    benchmark::DoNotOptimize(library);
    if (library != nullptr) {
        FreeLibrary(library);
    }
}

void loadThrough(const sl::DynamicLoader& loader, const Target& target) {
    sl::ErrorCode error;
    void* library = loader.load(target.path, error);
    benchmark::DoNotOptimize(library);
    if (library != nullptr) {
        loader.unload(library, error);
    }
    benchmark::DoNotOptimize(error.value());
}

void loadOursLoader(const Target& target) { loadThrough(*world->loader, target); }

void loadOursRestricted(const Target& target) { loadThrough(*world->restricted, target); }

void loadOursFlags(const Target& target) { loadThrough(*world->flags, target); }

void loadOursRecord(const Target& target) {
    sl::ErrorCode error;
    sl::SharedLibrary library = sl::SharedLibrary::load(target.path, error, world->loader);
    benchmark::DoNotOptimize(&library);
    benchmark::DoNotOptimize(error.value());
}

void loadOursThrow(const Target& target) {
    try {
        sl::SharedLibrary library = sl::SharedLibrary::load(target.path, world->loader);
        benchmark::DoNotOptimize(&library);
    } catch (const sl::SharedLibraryException& e) {
        benchmark::DoNotOptimize(e.what());
    }
}

// The loader argument left to its default: a new loader, and its logger, for every load.
void loadOursDefaultArgument(const Target& target) {
    sl::ErrorCode error;
    sl::SharedLibrary library = sl::SharedLibrary::load(target.path, error);
    benchmark::DoNotOptimize(&library);
    benchmark::DoNotOptimize(error.value());
}

template <void (*Load)(const Target&)>
void loadMapped(benchmark::State& state) {
    const Target target{world->pluginFile, world->pluginPath, world->pluginFsPath, world->pluginAccess};
    for (auto _ : state) {
        Load(target);
    }
}

// Cycles through the copies; checks afterwards that each load really was a first one.
template <void (*Load)(const Target&)>
void loadFirst(benchmark::State& state) {
    std::size_t i = 0;
    for (auto _ : state) {
        Load(Target{world->copies.files()[i], world->copyPaths[i], world->copyFsPaths[i], world->copyAccess[i]});
        i = (i + 1) % world->copyPaths.size();
    }
    if (world->copies.anyMapped()) {
        state.SkipWithError("a copy stayed mapped, so later loads were not first loads");
    }
}

template <void (*Load)(const Target&)>
void loadFailed(benchmark::State& state) {
    const Target target{world->missingFile, world->missingPath, world->missingFsPath, world->missingAccess};
    for (auto _ : state) {
        Load(target);
    }
}

// ---- look-ups from several threads at once, on one library and one loader: the single-thread
// look-ups above, run by each thread, and one SharedLibrary per thread

// One SharedLibrary per thread, all from the one loader: no object's mutex is shared.
void threadsLibraryPerThread(benchmark::State& state) {
    sl::ErrorCode error;
    const sl::SharedLibrary library = sl::SharedLibrary::load(world->pluginPath, error, world->loader);
    for (auto _ : state) {
        benchmark::DoNotOptimize(library.findSymbol(world->hit, error));
    }
}

// ---- every level on, into a sink that formats and drops; against hand-written records

void recordsPerCall(benchmark::State& state, const kxbench::TraceScope& scope) {
    state.counters["records"] =
        benchmark::Counter(static_cast<double>(scope.backend().records()), benchmark::Counter::kAvgIterations);
    state.counters["bytes"] =
        benchmark::Counter(static_cast<double>(scope.backend().bytes()), benchmark::Counter::kAvgIterations);
}

void tracedLookupLoader(benchmark::State& state) {
    const kxbench::TraceScope scope;
    for (auto _ : state) {
        sl::ErrorCode error;
        benchmark::DoNotOptimize(world->loader->find(world->native, world->hit, error));
    }
    recordsPerCall(state, scope);
}

void tracedLookupHandle(benchmark::State& state) {
    const kxbench::TraceScope scope;
    for (auto _ : state) {
        sl::ErrorCode error;
        benchmark::DoNotOptimize(world->handle->findSymbol(world->hit, error));
    }
    recordsPerCall(state, scope);
}

void tracedLookupBaseline(benchmark::State& state) {
    const kxbench::TraceScope scope;
    kxbench::Baseline baseline;
    const auto module = static_cast<HMODULE>(world->native);
    for (auto _ : state) {
        benchmark::DoNotOptimize(baseline.lookUp(world->findSignature, world->native, world->hit, [&] {
            return asPointer(GetProcAddress(module, world->hit.c_str()));
        }));
    }
    recordsPerCall(state, scope);
}

void tracedLoadLoader(benchmark::State& state) {
    const kxbench::TraceScope scope;
    for (auto _ : state) {
        sl::ErrorCode error;
        void* library = world->loader->load(world->pluginPath, error);
        world->loader->unload(library, error);
    }
    recordsPerCall(state, scope);
}

void tracedLoadBaseline(benchmark::State& state) {
    const kxbench::TraceScope scope;
    kxbench::Baseline baseline;
    kxbench::BaselineLogger& logger = baseline.logger;
    const std::u16string& text = world->pluginPath.text();
    for (auto _ : state) {
        BOOST_LOG_SEV(logger, 32) << world->loadSignature;
        baseline.indent.increase();
        BOOST_LOG_SEV(logger, 2) << " libraryPath=" << text;
        const std::wstring access =
            fl::filesystem::detail::make_access_form(fl::filesystem::detail::to_filesystem(text));
        HMODULE library = LoadLibraryW(access.c_str());
        BOOST_LOG_SEV(logger, 4) << " error=" << false << " handle=" << static_cast<const void*>(library);
        baseline.indent.decrease();
        BOOST_LOG_SEV(logger, 64) << world->loadSignature;

        BOOST_LOG_SEV(logger, 32) << world->unloadSignature;
        baseline.indent.increase();
        BOOST_LOG_SEV(logger, 2) << " library=" << static_cast<const void*>(library);
        const BOOL freed = FreeLibrary(library);
        BOOST_LOG_SEV(logger, 4) << " error=" << (freed == 0);
        baseline.indent.decrease();
        BOOST_LOG_SEV(logger, 64) << world->unloadSignature;
    }
    recordsPerCall(state, scope);
}

// ----

void add(const std::string& name, void (*function)(benchmark::State&)) { kxbench::addRow(name, function); }

void addThreads(const std::string& name, void (*function)(benchmark::State&)) {
    kxbench::addThreadedRow(name, function, {1, 2, 4, 8});
}

#define KXBENCH_ADD_LOADS(kind, runner)                                                                                \
    do {                                                                                                               \
        add(kind "/raw_dlopen_dlclose", runner<loadRaw>);                                                              \
        add(kind "/boost_dll", runner<loadBoostDll>);                                                                  \
        KXBENCH_POCO(add(kind "/poco", runner<loadPoco>));                                                             \
        KXBENCH_GMODULE(add(kind "/gmodule", runner<loadGModule>));                                                    \
        add(kind "/stand_in_LoadLibraryW_FreeLibrary", runner<loadStandIn>);                                           \
        add(kind "/ours_loader", runner<loadOursLoader>);                                                              \
        add(kind "/ours_restricted_loader", runner<loadOursRestricted>);                                               \
        add(kind "/ours_flags_loader", runner<loadOursFlags>);                                                         \
        add(kind "/ours_library_record", runner<loadOursRecord>);                                                      \
        add(kind "/ours_library_throw", runner<loadOursThrow>);                                                        \
    } while (false)

#if KX_BENCH_HAVE_POCO
#define KXBENCH_POCO(statement) statement
#else
#define KXBENCH_POCO(statement)
#endif
#if KX_BENCH_HAVE_GMODULE
#define KXBENCH_GMODULE(statement) statement
#else
#define KXBENCH_GMODULE(statement)
#endif

void registerAll() {
    add("lookup_hit/raw_dlsym", lookupHitRaw);
    add("lookup_hit/boost_dll", lookupHitBoostDll);
    KXBENCH_POCO(add("lookup_hit/poco", lookupHitPoco));
    KXBENCH_GMODULE(add("lookup_hit/gmodule", lookupHitGModule));
    add("lookup_hit/stand_in_GetProcAddress", lookupHitGetProcAddress);
    add("lookup_hit/ours_loader", lookupHitLoader);
    add("lookup_hit/ours_handle_record", lookupHitHandleRecord);
    add("lookup_hit/ours_handle_throw", lookupHitHandleThrow);
    add("lookup_hit/ours_library_record", lookupHitLibraryRecord);
    add("lookup_hit/ours_library_throw", lookupHitLibraryThrow);
    add("lookup_hit/std_mutex_lock_unlock", mutexLockUnlock);

    add("lookup_miss/raw_dlsym_dlerror", lookupMissRaw);
    add("lookup_miss/boost_dll", lookupMissBoostDll);
    KXBENCH_POCO(add("lookup_miss/poco", lookupMissPoco));
    KXBENCH_GMODULE(add("lookup_miss/gmodule", lookupMissGModule));
    add("lookup_miss/stand_in_GetProcAddress", lookupMissGetProcAddress);
    add("lookup_miss/ours_loader", lookupMissLoader);
    add("lookup_miss/ours_handle_record", lookupMissHandleRecord);
    add("lookup_miss/ours_handle_record_reused", lookupMissHandleRecordReused);
    add("lookup_miss/ours_handle_throw", lookupMissHandleThrow);
    add("lookup_miss/ours_library_record", lookupMissLibraryRecord);
    add("lookup_miss/ours_library_throw", lookupMissLibraryThrow);

    KXBENCH_ADD_LOADS("load_mapped", loadMapped);
    add("load_mapped/ours_library_default_loader", loadMapped<loadOursDefaultArgument>);
    KXBENCH_ADD_LOADS("load_first", loadFirst);
    KXBENCH_ADD_LOADS("load_failed", loadFailed);

    addThreads("lookup_threads/raw_dlsym", lookupHitRaw);
    addThreads("lookup_threads/boost_dll", lookupHitBoostDll);
    KXBENCH_POCO(addThreads("lookup_threads/poco", lookupHitPoco));
    KXBENCH_GMODULE(addThreads("lookup_threads/gmodule", lookupHitGModule));
    addThreads("lookup_threads/stand_in_GetProcAddress", lookupHitGetProcAddress);
    addThreads("lookup_threads/ours_handle_record", lookupHitHandleRecord);
    addThreads("lookup_threads/ours_library_per_thread", threadsLibraryPerThread);

    add("traced_lookup/ours_loader", tracedLookupLoader);
    add("traced_lookup/ours_handle_record", tracedLookupHandle);
    add("traced_lookup/boost_log_sev", tracedLookupBaseline);
    add("traced_load_mapped/ours_loader", tracedLoadLoader);
    add("traced_load_mapped/boost_log_sev", tracedLoadBaseline);
}

} // namespace

int main(int argc, char** argv) {
    const kxbench::RoundOptions options = kxbench::takeRoundOptions(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    try {
        const bool ran = kxbench::runRounds(options, [](const std::function<bool()>& runRound) {
            World instance;
            world = &instance;
            registerAll();
            const bool passed = runRound();
            world = nullptr;
            return passed;
        });
        benchmark::Shutdown();
        return ran ? 0 : 1;
    } catch (const std::exception& e) {
        std::cerr << "sharedlib_bench: " << e.what() << '\n';
        return 1;
    }
}
