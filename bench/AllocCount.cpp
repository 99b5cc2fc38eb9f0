// Heap allocations per operation, counted rather than timed: operator new is replaced here,
// and so are malloc and its kin, whose calls from C code (the dynamic linker's, dlerror's)
// are counted apart. Each operation is also taken apart into its stages, so that every
// allocation of the whole has a named cause. One JSON object per line on stdout.

#include "BenchSupport.h"

#include <storage/sharedlib/DynamicLoader.h>
#include <storage/sharedlib/ErrorCode.h>
#include <storage/sharedlib/Handle.h>
#include <storage/sharedlib/Loaders.h>
#include <storage/sharedlib/SharedLibrary.h>
#include <storage/sharedlib/SharedLibraryException.h>

#include <fl/filesystem/Path.h>
#include <kernel32/Kernel32.h>

#include <dlfcn.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <vector>

extern "C" {
// Counts the heap requests of each library operation by putting counting versions of operator new
// and of malloc and its kin in front of glibc's __libc_ entry points. All of them write to one
// global tally, which measure clears and switches on around a single call of the operation, then
// adds up and averages for report to print. run prepares every input beforehand and holds the
// fixture open, so that a figure covers the named stage and nothing of the set-up. Because
// operator new goes to __libc_malloc directly, a request made through new is not counted a second
// time as a malloc.
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* pointer);
}

namespace {

// The sizes go into a fixed array because a growing container would itself allocate from inside
// operator new.
constexpr std::size_t sizeSlots = 32;

// Zero-initialised before any constructor runs, since allocations start before main.
struct Tally {
    // Tested by both note functions before they count. It is true just while measure runs the
    // operation, so what the harness allocates between rounds leaves no trace.
    bool on;
    std::size_t news;
    std::size_t mallocs;
    // The number of valid entries in sizes, at most sizeSlots. It can be smaller than news, which
    // goes on counting once the array is full.
    std::size_t sizeCount;
    std::size_t sizes[sizeSlots];
};

Tally tally;

// Runs inside operator new, so it must neither allocate nor throw. With 40 requests in one round,
// news ends at 40 while sizes holds the first 32.
void noteNew(std::size_t size) noexcept {
    if (tally.on) {
        if (tally.sizeCount < sizeSlots) {
            tally.sizes[tally.sizeCount++] = size;
        }
        ++tally.news;
    }
}

void noteMalloc() noexcept {
    if (tally.on) {
        ++tally.mallocs;
    }
}

// Serves the throwing forms of new. The size is noted as asked for, so a request of 0 is recorded
// as 0 although one byte is fetched: operator new has to return a non-null pointer, and malloc of
// 0 may return null.
void* allocate(std::size_t size) {
    noteNew(size);
    void* pointer = __libc_malloc(size == 0 ? 1 : size);
    if (pointer == nullptr) {
        throw std::bad_alloc();
    }
    return pointer;
}

// The aligned twin of allocate. Blocks from __libc_memalign go back through __libc_free like the
// others, which is why the aligned deletes below need no path of their own.
void* allocateAligned(std::size_t size, std::align_val_t alignment) {
    noteNew(size);
    void* pointer = __libc_memalign(static_cast<std::size_t>(alignment), size == 0 ? 1 : size);
    if (pointer == nullptr) {
        throw std::bad_alloc();
    }
    return pointer;
}

} // namespace

// Visible, or the dynamic linker would bind the libraries' calls to the C library's own.
#define KXBENCH_VISIBLE __attribute__((visibility("default")))

KXBENCH_VISIBLE void* operator new(std::size_t size) { return allocate(size); }
KXBENCH_VISIBLE void* operator new[](std::size_t size) { return allocate(size); }
// Cannot share allocate, whose bad_alloc would leave a noexcept function and end the program.
// Failure is reported as the null pointer that __libc_malloc returns.
KXBENCH_VISIBLE void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    noteNew(size);
    return __libc_malloc(size == 0 ? 1 : size);
}
KXBENCH_VISIBLE void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    noteNew(size);
    return __libc_malloc(size == 0 ? 1 : size);
}
KXBENCH_VISIBLE void* operator new(std::size_t size, std::align_val_t alignment) {
    return allocateAligned(size, alignment);
}
KXBENCH_VISIBLE void* operator new[](std::size_t size, std::align_val_t alignment) {
    return allocateAligned(size, alignment);
}
// All the delete forms end in __libc_free, because each form of new above took its block from the
// same allocator. Size and alignment arguments are therefore ignored, and frees are not counted.
KXBENCH_VISIBLE void operator delete(void* pointer) noexcept { __libc_free(pointer); }
KXBENCH_VISIBLE void operator delete[](void* pointer) noexcept { __libc_free(pointer); }
KXBENCH_VISIBLE void operator delete(void* pointer, std::size_t) noexcept { __libc_free(pointer); }
KXBENCH_VISIBLE void operator delete[](void* pointer, std::size_t) noexcept { __libc_free(pointer); }
KXBENCH_VISIBLE void operator delete(void* pointer, std::align_val_t) noexcept { __libc_free(pointer); }
KXBENCH_VISIBLE void operator delete[](void* pointer, std::align_val_t) noexcept { __libc_free(pointer); }
KXBENCH_VISIBLE void operator delete(void* pointer, std::size_t, std::align_val_t) noexcept { __libc_free(pointer); }
KXBENCH_VISIBLE void operator delete[](void* pointer, std::size_t, std::align_val_t) noexcept { __libc_free(pointer); }

extern "C" {
// Passes size and result through untouched, a size of 0 and a null result included, so C callers
// see glibc's own behaviour with a count added.
KXBENCH_VISIBLE void* malloc(std::size_t size) noexcept {
    noteMalloc();
    return __libc_malloc(size);
}
KXBENCH_VISIBLE void* calloc(std::size_t count, std::size_t size) noexcept {
    noteMalloc();
    return __libc_calloc(count, size);
}
// Counts one request per call, whether the block is new, grows in place or moves.
KXBENCH_VISIBLE void* realloc(void* pointer, std::size_t size) noexcept {
    noteMalloc();
    return __libc_realloc(pointer, size);
}
// Replaced together with the three above so that the whole family stays with one allocator: a
// block from __libc_malloc has to return to __libc_free.
KXBENCH_VISIBLE void free(void* pointer) noexcept { __libc_free(pointer); }
}

namespace {

namespace sl = storage::sharedlib;

// The divisor of the averages, and the source of the pool sizes in run, which are rounds + 2 for
// the two unmeasured calls. Changing it here changes both together.
constexpr int rounds = 64;

// The two counts are averages per call: 192 requests over 64 rounds give 3, while a fraction such
// as 1.5 shows that the rounds did not all allocate alike. The sizes come from a single round and
// cover the requests through new, not those through malloc.
struct Result {
    double news;
    double mallocs;
    std::vector<std::size_t> sizes;
};

// Runs `operation(i)` twice unmeasured, so one-time work (a thread's first record, lazy
// binding) stays out, then `rounds` times measured; the sizes are those of the first round.
template <class Operation>
Result measure(Operation operation) {
    // These calls use up the indexes 0 and 1. An operation that picks a fresh file by index must
    // therefore have files for them too.
    operation(0);
    operation(1);
    Result result{0, 0, {}};
    // The totals live outside the tally because its counters go back to zero at the start of each
    // round.
    std::size_t news = 0;
    std::size_t mallocs = 0;
    for (int round = 0; round < rounds; ++round) {
        tally.news = 0;
        tally.mallocs = 0;
        tally.sizeCount = 0;
        tally.on = true;
        // Indexes run from 2 in round 0 to 65 in round 63, so no index is handed out twice and a
        // pool of 66 files is just enough.
        operation(static_cast<std::size_t>(round) + 2);
        tally.on = false;
        news += tally.news;
        mallocs += tally.mallocs;
        if (round == 0) {
            // Copying the sizes allocates a vector, so it has to come after the tally is off, or
            // it would be counted as the operation's own.
            result.sizes.assign(tally.sizes, tally.sizes + tally.sizeCount);
        }
    }
    result.news = static_cast<double>(news) / rounds;
    result.mallocs = static_cast<double>(mallocs) / rounds;
    return result;
}

// Escapes quotes and backslashes and nothing else. That suffices for the literals passed here,
// which hold no control characters; a text with a line break would need more to stay valid JSON.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out + '"';
}

// Its measure argument is complete before the body starts, so the allocations of the stream and
// the strings here fall outside the count.
void report(const std::string& group, const std::string& name, const Result& result, const std::string& note) {
    std::ostringstream line;
    line << "{\"group\": " << quoted(group) << ", \"name\": " << quoted(name) << ", \"new\": " << result.news
         << ", \"malloc\": " << result.mallocs << ", \"sizes\": [";
    for (std::size_t i = 0; i < result.sizes.size(); ++i) {
        line << (i == 0 ? "" : ", ") << result.sizes[i];
    }
    line << "], \"note\": " << quoted(note) << "}";
    // The flush puts each finished line out at once, so the results so far are kept if a later
    // step throws.
    std::cout << line.str() << std::endl;
}

// Loads nothing: what a Handle allocates of its own.
class StubLoader : public sl::DynamicLoader {
public:
    // Returns a non-null address and leaves the error record untouched, as a load that worked
    // would, without allocating. What is counted over this loader therefore belongs to the Handle.
    void* load(const sl::Path&, sl::ErrorCode&) const override { return &m_token; }
    void* find(void*, const std::string&, sl::ErrorCode&) const override { return &m_token; }
    void unload(void*, sl::ErrorCode&) const override {}

private:
    // Mutable because the const methods return its address as a plain void*, which a const member
    // would not allow. Its value is never read.
    mutable int m_token = 0;
};

// Copies the bytes of the function pointer, since a direct cast to an object pointer is not
// guaranteed by standard C++. It relies on both kinds of pointer having the same size, as they do
// on POSIX systems.
void* asPointer(FARPROC function) {
    void* pointer = nullptr;
    std::memcpy(&pointer, &function, sizeof pointer);
    return pointer;
}

void run() {
    // The names are turned into std::string once here. Building them inside the measured lambdas
    // could add an allocation that the look-up itself does not make.
    const std::string file = kxbench::pluginFile;
    const std::string hit = kxbench::hitName;
    const std::string miss = kxbench::missName;
    const sl::Path path = sl::Path::fromUtf8(file);
    const sl::Path missingPath = sl::Path::fromUtf8(kxbench::missingFile);
    const std::shared_ptr<sl::DynamicLoader> loader = sl::defaultLoader();

    // raw, handle, library and native each keep the fixture open until the end of run. The loads
    // in the load_mapped group therefore find it mapped, and their closes never unmap it.
    void* raw = dlopen(file.c_str(), kxbench::openFlags);
    sl::ErrorCode setupError;
    const auto handle = std::make_shared<sl::detail::Handle>(path, setupError, loader);
    const sl::SharedLibrary library = sl::SharedLibrary::load(path, setupError, loader);
    void* native = loader->load(path, setupError);
    if (raw == nullptr || setupError) {
        throw std::runtime_error("cannot load the fixture: " + setupError.toString());
    }
    // The converted names are made ahead, so the LoadLibraryW stages further down count the call
    // alone and not the conversions, which have rows of their own.
    const std::wstring access =
        fl::filesystem::detail::make_access_form(fl::filesystem::detail::to_filesystem(path.text()));
    const std::wstring missingAccess =
        fl::filesystem::detail::make_access_form(fl::filesystem::detail::to_filesystem(missingPath.text()));

    // ---- look-ups
    report("lookup_hit", "Handle::findSymbol(name, error)", measure([&](std::size_t) {
               // A new record per call, made inside the lambda, so that whatever it allocates or
               // frees belongs to the figure. Compare the row with the reused record below.
               sl::ErrorCode error;
               kxbench::keep(handle->findSymbol(hit, error));
           }),
           "none: the name is passed by reference to dlsym");
    report("lookup_hit", "Handle::findSymbol(name) throwing",
           measure([&](std::size_t) { kxbench::keep(handle->findSymbol(hit)); }),
           "none: its record is an empty ErrorCode");
    report("lookup_hit", "SharedLibrary::findSymbol(name, error)", measure([&](std::size_t) {
               sl::ErrorCode error;
               kxbench::keep(library.findSymbol(hit, error));
           }),
           "");
    report("lookup_hit", "SharedLibrary::findSymbol(name) throwing",
           measure([&](std::size_t) { kxbench::keep(library.findSymbol(hit)); }), "");

    // A Symbol aliases the handle's own block: an import is a look-up and a count, no allocation.
    report("lookup_hit", "SharedLibrary::importSymbol<T>(name, error), made and dropped", measure([&](std::size_t) {
               sl::ErrorCode error;
               // The temporary Symbol lives to the end of this statement, so making and dropping
               // it both happen while the tally is on.
               kxbench::keep(library.importSymbol<int(int, int)>(hit, error).get());
           }),
           "none: the Symbol shares the handle's count block");
    report("lookup_hit", "SharedLibrary::importSymbol<T>(name) throwing, made and dropped",
           measure([&](std::size_t) { kxbench::keep(library.importSymbol<int(int, int)>(hit).get()); }), "");

    report("lookup_miss", "Handle::findSymbol(name, error), new record", measure([&](std::size_t) {
               sl::ErrorCode error;
               kxbench::keep(handle->findSymbol(miss, error));
           }),
           "systemMessage's UTF-8 text (FormatMessageW writes into a stack buffer), which ErrorCode::assign "
           "takes over without a copy");
    {
        // Lives outside the lambda. The two unmeasured calls have already filled it, so each
        // measured round starts with a record that holds the text of the miss before.
        sl::ErrorCode reused;
        report("lookup_miss", "Handle::findSymbol(name, error), reused record",
               measure([&](std::size_t) { kxbench::keep(handle->findSymbol(miss, reused)); }),
               "as above: the record's old text is freed, the new one taken over");
    }
    report("lookup_miss", "stand-in GetProcAddress + FormatMessageW into a stack buffer", measure([&](std::size_t) {
               wchar_t text[512];
               // The look-up has to be a statement of its own: GetLastError below is read for the
               // reason this call leaves behind, and arguments of one call have no fixed order.
               kxbench::keep(asPointer(GetProcAddress(static_cast<HMODULE>(native), miss.c_str())));
               kxbench::keep(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                            GetLastError(), 0, text, 512, nullptr));
           }),
           "the stand-in keeps the reason in thread-local storage; malloc here is glibc's dlerror text");
    report("lookup_miss", "raw dlsym + dlerror", measure([&](std::size_t) {
               kxbench::keep(dlsym(raw, miss.c_str()));
               // dlerror fetches the pending message and also clears it, so each round begins
               // without an error left from the last one.
               kxbench::keep(dlerror());
           }),
           "glibc's own");
    report("lookup_miss", "Handle::findSymbol(name) throwing", measure([&](std::size_t) {
               // The exception is caught inside the operation, so throwing it, asking for what()
               // and destroying it are all part of the count.
               try {
                   kxbench::keep(handle->findSymbol(miss));
               } catch (const sl::SharedLibraryException& e) {
                   kxbench::keep(e.what());
               }
           }),
           "the record's text as above, then the exception: its object, its message, the copies of the "
           "error infos (path, symbol name) and the text what() builds");

    // ---- loads of the mapped fixture, whole and by stage
    report("load_mapped", "SharedLibrary::load(path, error, loader) + close", measure([&](std::size_t) {
               sl::ErrorCode error;
               // Closed by its destructor at the end of the lambda, while the tally is still on,
               // so the row covers the close as well as the load.
               sl::SharedLibrary loaded = sl::SharedLibrary::load(path, error, loader);
               kxbench::keep(&loaded);
           }),
           "the stages below but make_access_form's: the loader hands it its text");
    report("load_mapped", "SharedLibrary::load(path) throwing + close", measure([&](std::size_t) {
               sl::SharedLibrary loaded = sl::SharedLibrary::load(path, loader);
               kxbench::keep(&loaded);
           }),
           "");
    report("load_mapped", "SharedLibrary::load(path, error), default loader argument", measure([&](std::size_t) {
               sl::ErrorCode error;
               sl::SharedLibrary loaded = sl::SharedLibrary::load(path, error);
               kxbench::keep(&loaded);
           }),
           "a new loader per call: make_shared<DynamicLoaderImpl>, its logger's channel text, attribute set "
           "entries and its entry in the mask registry");
    // Made once outside the measured lambda, so that the stub's own block is not charged to the
    // Handle.
    const std::shared_ptr<sl::DynamicLoader> stub = std::make_shared<StubLoader>();
    report("load_mapped", "  stage: make_shared<Handle> over a loader that loads nothing", measure([&](std::size_t) {
               sl::ErrorCode error;
               auto stubbed = std::make_shared<sl::detail::Handle>(path, error, stub);
               kxbench::keep(stubbed.get());
           }),
           "the handle block (control block and Handle in one), and the Handle's copy of the path text");
    report("load_mapped", "  stage: DynamicLoader::load + unload", measure([&](std::size_t) {
               sl::ErrorCode error;
               void* loaded = loader->load(path, error);
               loader->unload(loaded, error);
           }),
           "to_filesystem's text, which make_access_form takes over, then what LoadLibraryW makes");
    report("load_mapped", "  stage: to_filesystem(text)", measure([&](std::size_t) {
               const std::wstring wide = fl::filesystem::detail::to_filesystem(path.text());
               kxbench::keep(wide.data());
           }),
           "UTF-16 to wchar_t (UTF-32 here): the one buffer the conversion needs");
    {
        // Converted outside the lambda, which leaves the work of make_access_form as the one thing
        // measured.
        const std::wstring native32 = fl::filesystem::detail::to_filesystem(path.text());
        report("load_mapped", "  stage: make_access_form(native)", measure([&](std::size_t) {
                   const std::wstring form = fl::filesystem::detail::make_access_form(native32);
                   kxbench::keep(form.data());
               }),
               "a lent text, which off Windows comes back unchanged, as a copy");
    }
    report("load_mapped", "  stage: stand-in LoadLibraryW + FreeLibrary", measure([&](std::size_t) {
               HMODULE loaded = LoadLibraryW(access.c_str());
               FreeLibrary(loaded);
           }),
           "the UTF-8 path (reserved once); malloc: the by-path shortcut's key, from the stand-in's own heap");
    report("load_mapped", "  stage: raw dlopen + dlclose", measure([&](std::size_t) {
               void* loaded = dlopen(file.c_str(), kxbench::openFlags);
               dlclose(loaded);
           }),
           "glibc's own");

    // ---- first loads: copies never mapped before
    kxbench::CopyPool copies(rounds + 2);
    // Filled before measuring, so the conversion of the names is not counted. Position i in this
    // list is the index measure passes, from 0 to 65.
    std::vector<sl::Path> copyPaths;
    for (const std::string& copy : copies.files()) {
        copyPaths.push_back(sl::Path::fromUtf8(copy));
    }
    // A copy still mapped afterwards means some loads only counted a reference up.
    auto requireUnmapped = [](const kxbench::CopyPool& pool) {
        // Throwing ends the whole run with exit code 1, although the lines already printed stay on
        // stdout.
        if (pool.anyMapped()) {
            throw std::runtime_error("a copy stayed mapped, so the first-load figures are wrong");
        }
    };
    report("load_first", "SharedLibrary::load(path, error, loader) + close", measure([&](std::size_t i) {
               sl::ErrorCode error;
               sl::SharedLibrary loaded = sl::SharedLibrary::load(copyPaths[i], error, loader);
               kxbench::keep(&loaded);
           }),
           "as for a mapped library, and the stand-in's copies of the path (its absolute form, the slot's)");
    {
        // Each first-load row gets a pool of its own. The files of the pool before have been
        // mapped once already, so they would no longer be first loads.
        kxbench::CopyPool more(rounds + 2);
        std::vector<std::wstring> moreAccess;
        for (const std::string& copy : more.files()) {
            moreAccess.push_back(fl::filesystem::detail::make_access_form(
                fl::filesystem::detail::to_filesystem(sl::Path::fromUtf8(copy).text())));
        }
        report("load_first", "  stage: stand-in LoadLibraryW + FreeLibrary",
               measure([&](std::size_t i) { FreeLibrary(LoadLibraryW(moreAccess[i].c_str())); }),
               "the UTF-8 path, its absolute form; malloc: the table's entries, glibc mapping the file");
        kxbench::CopyPool last(rounds + 2);
        report("load_first", "  stage: raw dlopen + dlclose",
               measure([&](std::size_t i) { dlclose(dlopen(last.files()[i].c_str(), kxbench::openFlags)); }),
               "glibc's own: the link map, its names and search lists");
        // Both checks stand inside the block because the pools delete their folders when it ends.
        requireUnmapped(more);
        requireUnmapped(last);
    }
    requireUnmapped(copies);

    // ---- a missing file
    report("load_failed", "SharedLibrary::load(path, error, loader)", measure([&](std::size_t) {
               sl::ErrorCode error;
               sl::SharedLibrary loaded = sl::SharedLibrary::load(missingPath, error, loader);
               kxbench::keep(&loaded);
           }),
           "the handle block and path copy, the conversions, then the record's text as for a missed look-up");
    report("load_failed", "  stage: stand-in LoadLibraryW",
           measure([&](std::size_t) { kxbench::keep(LoadLibraryW(missingAccess.c_str())); }),
           "the UTF-8 path; malloc: glibc's dlerror text");
    report("load_failed", "  stage: raw dlopen + dlerror", measure([&](std::size_t) {
               kxbench::keep(dlopen(kxbench::missingFile, kxbench::openFlags));
               kxbench::keep(dlerror());
           }),
           "glibc's own");

    // Comes after the last measurement, since these references help to keep the fixture mapped.
    // The Handle and the SharedLibrary are released by their destructors when run returns.
    loader->unload(native, setupError);
    dlclose(raw);
}

} // namespace

// Turns a failed set-up or a failed check into a message on stderr and exit code 1, which keeps
// stdout free of anything but JSON lines.
int main() {
    try {
        run();
    } catch (const std::exception& e) {
        std::cerr << "alloc_count: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
