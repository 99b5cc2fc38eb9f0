// Instructions per call, for valgrind --tool=callgrind --collect-atstart=no: a mode runs one
// operation N times with collection on around that loop only, so the run's total over N is
// the cost of one operation, whatever the machine is doing. bench/report.py runs each mode
// and subtracts one from another, such as the loader's look-up less GetProcAddress.

#include "BenchSupport.h"
#include "TraceSink.h"

#include <storage/sharedlib/DynamicLoader.h>
#include <storage/sharedlib/ErrorCode.h>
#include <storage/sharedlib/Handle.h>
#include <storage/sharedlib/Loaders.h>
#include <storage/sharedlib/SharedLibrary.h>

#include <fl/filesystem/Path.h>
#include <kernel32/Kernel32.h>

#include <valgrind/callgrind.h>

#include <alloca.h>
#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

namespace {

namespace sl = storage::sharedlib;

// A load's count grows with the path's length (each unit is widened and scanned), so the
// fixture is loaded from a copy whose path has the same length wherever the tree is checked out.
constexpr std::size_t fixturePathUnits = 55;

class FixedLengthCopy {
public:
    FixedLengthCopy() {
        std::string pattern = (std::filesystem::temp_directory_path() / "kxbench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("cannot make a folder for the fixture's copy");
        }
        m_folder = pattern;
        const std::string stem = m_folder.string() + "/libkxbench";
        const std::size_t used = stem.size() + std::strlen(".so");
        m_file = stem + std::string(used < fixturePathUnits ? fixturePathUnits - used : 0, 'x') + ".so";
        std::filesystem::copy_file(kxbench::pluginFile, m_file);
    }
    ~FixedLengthCopy() {
        std::error_code ignored;
        std::filesystem::remove_all(m_folder, ignored);
    }
    FixedLengthCopy(const FixedLengthCopy&) = delete;
    FixedLengthCopy& operator=(const FixedLengthCopy&) = delete;

    const std::string& file() const { return m_file; }

private:
    std::filesystem::path m_folder;
    std::string m_file;
};

struct Setup {
    FixedLengthCopy copy;
    const std::string file = copy.file();
    const std::string hit = kxbench::hitName;
    const sl::Path path = sl::Path::fromUtf8(file);
    const std::wstring access =
        fl::filesystem::detail::make_access_form(fl::filesystem::detail::to_filesystem(path.text()));
    const std::shared_ptr<sl::DynamicLoader> loader = sl::defaultLoader();
    const std::shared_ptr<sl::DynamicLoader> diagnosing = sl::diagnosingLoader(loader);
    sl::ErrorCode error;
    void* raw = dlopen(file.c_str(), kxbench::openFlags);
    std::shared_ptr<sl::detail::Handle> handle = std::make_shared<sl::detail::Handle>(path, error, loader);
    sl::SharedLibrary library = sl::SharedLibrary::load(path, error, loader);
    void* native = loader->load(path, error);
    std::string findSignature = kxbench::signatureOf([this] {
        sl::ErrorCode ignored;
        loader->find(native, hit, ignored);
    });
    std::unique_ptr<kxbench::Baseline> baseline = std::make_unique<kxbench::Baseline>();
    std::mutex mutex;
};

using Operation = std::function<void()>;

std::map<std::string, Operation> operations(Setup& s) {
    return {
        // The driver's own cost per call (the std::function call and the loop), in every mode.
        {"empty", [] {}},
        {"dlsym", [&s] { kxbench::keep(dlsym(s.raw, s.hit.c_str())); }},
        // What the callers below spend on their own record, to be taken off theirs.
        {"error_record",
         [] {
             sl::ErrorCode error;
             kxbench::keep(&error);
         }},
        {"GetProcAddress", [&s] { kxbench::keep(GetProcAddress(static_cast<HMODULE>(s.native), s.hit.c_str())); }},
        {"loader_find",
         [&s] {
             sl::ErrorCode error;
             kxbench::keep(s.loader->find(s.native, s.hit, error));
         }},
        {"handle_find_record",
         [&s] {
             sl::ErrorCode error;
             kxbench::keep(s.handle->findSymbol(s.hit, error));
         }},
        {"handle_find_throw", [&s] { kxbench::keep(s.handle->findSymbol(s.hit)); }},
        {"library_find_record",
         [&s] {
             sl::ErrorCode error;
             kxbench::keep(s.library.findSymbol(s.hit, error));
         }},
        {"library_find_throw", [&s] { kxbench::keep(s.library.findSymbol(s.hit)); }},
        // What SharedLibrary's look-up adds to Handle's for its mutex: one uncontended lock and unlock.
        {"mutex_lock_unlock",
         [&s] {
             const std::lock_guard<std::mutex> lock(s.mutex);
             kxbench::keep(&s.mutex);
         }},
        // A Symbol made and dropped: the look-up, and the count's increment and decrement.
        {"library_import_record",
         [&s] {
             sl::ErrorCode error;
             kxbench::keep(s.library.importSymbol<int(int, int)>(s.hit, error).get());
         }},
        {"dlopen_dlclose", [&s] { dlclose(dlopen(s.file.c_str(), kxbench::openFlags)); }},
        {"LoadLibraryW_FreeLibrary", [&s] { FreeLibrary(LoadLibraryW(s.access.c_str())); }},
        {"loader_load_unload",
         [&s] {
             sl::ErrorCode error;
             s.loader->unload(s.loader->load(s.path, error), error);
         }},
        // Every level on, into the discarding sink, against the same records written by hand.
        {"traced_loader_find",
         [&s] {
             sl::ErrorCode error;
             kxbench::keep(s.loader->find(s.native, s.hit, error));
         }},
        {"traced_baseline_find",
         [&s] {
             kxbench::keep(s.baseline->lookUp(s.findSignature, s.native, s.hit, [&s] {
                 FARPROC found = GetProcAddress(static_cast<HMODULE>(s.native), s.hit.c_str());
                 void* address = nullptr;
                 std::memcpy(&address, &found, sizeof address);
                 return address;
             }));
         }},
        {"library_load_close",
         [&s] {
             sl::ErrorCode error;
             sl::SharedLibrary loaded = sl::SharedLibrary::load(s.path, error, s.loader);
             kxbench::keep(&loaded);
         }},
        // The throwing form, as a successful load takes it.
        {"library_load_throw_close",
         [&s] {
             sl::SharedLibrary loaded = sl::SharedLibrary::load(s.path, s.loader);
             kxbench::keep(&loaded);
         }},
        // The same through diagnosingLoader(), which diagnoses only a load that fails.
        {"diagnosing_load_close",
         [&s] {
             sl::SharedLibrary loaded = sl::SharedLibrary::load(s.path, s.diagnosing);
             kxbench::keep(&loaded);
         }},
    };
}

[[gnu::noinline]] int run(int argc, char** argv) {
    Setup setup;
    if (setup.raw == nullptr || setup.error) {
        std::cerr << "instr_count: cannot load the fixture\n";
        return 1;
    }
    const auto all = operations(setup);
    if (argc == 2 && std::strcmp(argv[1], "--path-units") == 0) {
        std::cout << setup.path.text().size() << '\n';
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--list") == 0) {
        for (const auto& [name, operation] : all) {
            std::cout << name << '\n';
        }
        return 0;
    }
    const auto found = argc == 3 ? all.find(argv[1]) : all.end();
    if (found == all.end()) {
        std::cerr << "usage: instr_count MODE N   (instr_count --list for the modes, --path-units for the "
                     "fixture path's length)\n";
        return 64;
    }
    const long count = std::strtol(argv[2], nullptr, 10);
    const Operation& operation = found->second;
    std::unique_ptr<kxbench::TraceScope> tracing;
    if (found->first.rfind("traced_", 0) == 0) {
        tracing = std::make_unique<kxbench::TraceScope>();
    }
    // Lazy binding and first-use work stay out of the count.
    for (int i = 0; i < 100; ++i) {
        operation();
    }
    CALLGRIND_TOGGLE_COLLECT;
    for (long i = 0; i < count; ++i) {
        operation();
    }
    CALLGRIND_TOGGLE_COLLECT;
    sl::ErrorCode ignored;
    setup.loader->unload(setup.native, ignored);
    dlclose(setup.raw);
    return 0;
}

} // namespace

// The stack starts wherever the environment and the arguments (the mode's name among them)
// leave it, and the string functions' counts depend on their operands' alignment, the look-up
// name's included, which lives on the stack: so every mode runs from the same offset in a page.
int main(int argc, char** argv) {
    char here = 0;
    const std::size_t offset = reinterpret_cast<std::uintptr_t>(&here) % 4096;
    kxbench::keep(alloca(offset + 1));
    return run(argc, argv);
}
