// What a Symbol costs: the import (the look-up plus one count increment, and the decrement when the
// Symbol goes) and a call through it, each beside the raw form and Boost.DLL's import_symbol.

#include "BenchSupport.h"
#include "RoundRunner.h"

#include <storage/sharedlib/SharedLibrary.h>

#define BOOST_DLL_USE_STD_FS
#include <boost/dll/import.hpp>
#include <boost/dll/shared_library.hpp>

#include <benchmark/benchmark.h>

#include <dlfcn.h>

#include <stdexcept>
#include <string>

namespace sl = storage::sharedlib;

namespace {

using Add = int(int, int);

// Members are initialised in declared order before the constructor body runs, so the dlopen and
// the library's own load have both been attempted by the time raw is tested. boostLib starts empty
// and is loaded in the body.
struct SymbolWorld {
    SymbolWorld() {
        if (raw == nullptr) {
            throw std::runtime_error(std::string("cannot open the fixture: ") + dlerror());
        }
        boostLib.load(std::filesystem::path(kxbench::pluginFile), boost::dll::load_mode::rtld_now);
    }
    // This body runs before the members are destroyed, so raw is closed while library and boostLib
    // still exist; dlopen counts its openings, and this gives back one of them.
    ~SymbolWorld() { dlclose(raw); }
    // A copy would hold the same raw handle and close it a second time.
    SymbolWorld(const SymbolWorld&) = delete;
    SymbolWorld& operator=(const SymbolWorld&) = delete;

    const std::string hit = kxbench::hitName;
    void* raw = dlopen(kxbench::pluginFile, kxbench::openFlags);
    sl::SharedLibrary library = sl::SharedLibrary::load(sl::Path::fromUtf8(kxbench::pluginFile));
    boost::dll::shared_library boostLib;
};

SymbolWorld& symbolWorld() {
    // The fixture is opened by the first row that calls this, and then shared. Callers do so ahead
    // of their timed loop, which keeps the opening out of the figures.
    static SymbolWorld instance;
    return instance;
}

// ---- import: a found symbol, made and dropped each iteration

void importRawDlsym(benchmark::State& state) {
    SymbolWorld& w = symbolWorld();
    for (auto _ : state) {
        benchmark::DoNotOptimize(dlsym(w.raw, w.hit.c_str()));
    }
}

void importBoostDll(benchmark::State& state) {
    SymbolWorld& w = symbolWorld();
    for (auto _ : state) {
        // The imported function goes out of scope at the end of each iteration, so its release is
        // timed along with the look-up.
        auto function = boost::dll::import_symbol<Add>(w.boostLib, w.hit);
        benchmark::DoNotOptimize(function);
    }
}

void importLibraryFindSymbol(benchmark::State& state) {
    SymbolWorld& w = symbolWorld();
    for (auto _ : state) {
        // A fresh ErrorCode per iteration puts its construction into the figure and carries no
        // earlier result into the next look-up.
        sl::ErrorCode error;
        benchmark::DoNotOptimize(w.library.findSymbol(w.hit, error));
    }
}

void importLibraryRecord(benchmark::State& state) {
    SymbolWorld& w = symbolWorld();
    for (auto _ : state) {
        sl::ErrorCode error;
        sl::Symbol<Add> function = w.library.importSymbol<Add>(w.hit, error);
        benchmark::DoNotOptimize(function);
    }
}

void importLibraryThrow(benchmark::State& state) {
    SymbolWorld& w = symbolWorld();
    for (auto _ : state) {
        sl::Symbol<Add> function = w.library.importSymbol<Add>(w.hit);
        benchmark::DoNotOptimize(function);
    }
}

// ---- a call of the found function; each iteration reloads the pointer, so none is hoisted

void callRawPointer(benchmark::State& state) {
    // The bare pointer holds nothing open; it stays valid because the static world keeps library
    // alive.
    Add* function = reinterpret_cast<Add*>(symbolWorld().library.findSymbol(kxbench::hitName));
    int value = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(function);
        // Each result is the next call's argument, so the calls form a dependent chain and the
        // processor cannot overlap them freely.
        value = function(value, 1);
        benchmark::DoNotOptimize(value);
    }
}

void callBoostDll(benchmark::State& state) {
    SymbolWorld& w = symbolWorld();
    // Imported once outside the loop, so only the call through it is timed.
    auto function = boost::dll::import_symbol<Add>(w.boostLib, w.hit);
    int value = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(function);
        value = function(value, 1);
        benchmark::DoNotOptimize(value);
    }
}

void callSymbol(benchmark::State& state) {
    // The Symbol outlives the loop, so its count changes twice per run and not once per call.
    const sl::Symbol<Add> function = symbolWorld().library.importSymbol<Add>(kxbench::hitName);
    int value = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(function);
        value = function(value, 1);
        benchmark::DoNotOptimize(value);
    }
}

void add(const char* name, void (*function)(benchmark::State&)) { kxbench::addRow(name, function); }

// Registered before main runs, beside the rows SharedLibBench.cpp registers.
[[maybe_unused]] const bool registered = [] {
    add("import/raw_dlsym", importRawDlsym);
    add("import/boost_dll", importBoostDll);
    add("import/ours_library_findSymbol_record", importLibraryFindSymbol);
    add("import/ours_library_importSymbol_record", importLibraryRecord);
    add("import/ours_library_importSymbol_throw", importLibraryThrow);
    add("symbol_call/raw_pointer", callRawPointer);
    add("symbol_call/boost_dll", callBoostDll);
    add("symbol_call/ours_symbol", callSymbol);
    return true;
}();

} // namespace
