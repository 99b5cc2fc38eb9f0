// What reading a library's tables costs: inspectImage over every DLL and program of Wine's PE
// folder, beside `objdump -p` over the same files and a bare walk (each file mapped, the export
// name table and every import descriptor, thunk and name followed with bounds checks only, nothing
// kept), warm and with the files dropped from the page cache first; the exports alone; small files
// whose tables share one long text until the reader's budget stops them; and diagnoseLoad of a
// three-level chain, of a tree of hundreds of DLLs, of 20,000 names missing on a PATH of 5,000
// folders and of a forwarder loop of long names; the probe's --exports in its text and JSON forms
// over the largest export table of Wine's folder and one of 65,536 exports, and its --deps over the
// tree in both forms. Rows without the folder or objdump are skipped with the reason.

#include "DependencyView.h"
#include "Inspection.h"
#include "JsonPrinter.h"
#include "PeBuilder.h"
#include "TextPrinter.h"

#include <storage/sharedlib/Inspect.h>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <streambuf>
#include <string>
#include <vector>

namespace sl = storage::sharedlib;
namespace fs = std::filesystem;

namespace {

// Times the image reader and the load diagnosis in three families of rows, each registered at the
// end with its arguments. The folder rows share one cached list from wineFiles, skip themselves
// when it is empty and finish in report. The built rows write PE files with PeBuilder into
// temporary places named after the process id, then read them in the timed loop and check that the
// outcome is the expected one. The probe rows print into a CountingBuffer, so the formatting is
// paid for but no output device is. Files are built before the loop and counters are set after it.
const char* const wineFolder = "/usr/lib/x86_64-linux-gnu/wine/x86_64-windows";

// Listed on the first call and kept, so the skip check, the timed loops and the byte count all
// work on the same files. A folder that does not exist sets the error code and yields an empty
// list instead of an exception.
const std::vector<fs::path>& wineFiles() {
    static const std::vector<fs::path> files = [] {
        std::vector<fs::path> found;
        std::error_code error;
        // An error while stepping also ends the loop, and the files found up to then are kept.
        for (fs::directory_iterator it(wineFolder, error), end; !error && it != end; it.increment(error)) {
            const std::string extension = it->path().extension().string();
            // The comparison is case-sensitive, so a name ending in .DLL would be left out.
            if (it->is_regular_file() && (extension == ".dll" || extension == ".exe")) {
                found.push_back(it->path());
            }
        }
        // Directory order is unspecified. Sorting makes each run visit the files in the same
        // order.
        std::sort(found.begin(), found.end());
        return found;
    }();
    return files;
}

// Adds up whole file sizes, which is not what a reader touches when it reads just the tables. It
// is called from report, after the timed loop.
std::uint64_t folderBytes() {
    std::uint64_t total = 0;
    for (const auto& file : wineFiles()) {
        total += fs::file_size(file);
    }
    return total;
}

// Asks the kernel to drop the files' cached pages, so the next read comes from the disk.
void dropFromCache() {
    for (const auto& file : wineFiles()) {
        const int fd = ::open(file.c_str(), O_RDONLY);
        // In the advice below, offset 0 with length 0 stands for the file from its start to its
        // end. A file that cannot be opened is passed over, which merely leaves its pages cached.
        if (fd >= 0) {
            ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
            ::close(fd);
        }
    }
}

// A true result means the row has been marked as skipped and the caller must return at once.
bool skipWithoutFolder(benchmark::State& state) {
    if (wineFiles().empty()) {
        state.SkipWithError("no Wine PE folder: install wine64");
        return true;
    }
    return false;
}

// Multiplies the folder's size by the number of passes: 3 passes over 200 MB count as 600 MB. The
// rate therefore compares the rows with each other and is not a disk speed.
void report(benchmark::State& state) {
    state.counters["files"] = static_cast<double>(wineFiles().size());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(folderBytes()));
}

// Adds to the caller's totals instead of returning them, so the counts grow over all passes and
// give the compiler a result it cannot drop.
void inspectAll(std::size_t& exports, std::size_t& imports, sl::ImageTables tables = sl::ImageTables::all) {
    for (const auto& file : wineFiles()) {
        // A fresh record per file that is never looked at: a file that cannot be read adds
        // whatever the returned info holds, and the pass goes on with the next one.
        sl::ErrorCode error;
        const sl::ImageInfo info = sl::inspectImage(sl::Path::fromUtf8(file.string()), tables, error);
        exports += info.exports.size();
        for (const auto& dependency : info.dependencies) {
            imports += dependency.functions.size();
        }
    }
}

void inspectImageWarm(benchmark::State& state) {
    if (skipWithoutFolder(state)) {
        return;
    }
    std::size_t exports = 0, imports = 0;
    for (auto _ : state) {
        inspectAll(exports, imports);
    }
    benchmark::DoNotOptimize(exports + imports);
    report(state);
}

// The same pass as inspectImageWarm with just the exports asked for, so the gap between the two
// rows is the price of the remaining tables.
void inspectExportsWarm(benchmark::State& state) {
    if (skipWithoutFolder(state)) {
        return;
    }
    std::size_t exports = 0, imports = 0;
    for (auto _ : state) {
        inspectAll(exports, imports, sl::ImageTables::exports);
    }
    benchmark::DoNotOptimize(exports + imports);
    report(state);
}

void inspectImageCold(benchmark::State& state) {
    if (skipWithoutFolder(state)) {
        return;
    }
    std::size_t exports = 0, imports = 0;
    for (auto _ : state) {
        // The pass before has filled the page cache again, so it is emptied in every iteration,
        // with the clock stopped to leave just the reading in the time.
        state.PauseTiming();
        dropFromCache();
        state.ResumeTiming();
        inspectAll(exports, imports);
    }
    benchmark::DoNotOptimize(exports + imports);
    report(state);
}

// The floor for any reader: the same tables followed in a mapped file, nothing kept.
struct Mapped {
    // Points into a mapping owned by bareWalkWarm, which unmaps it after the walk. A Mapped must
    // not be used beyond that.
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;

    // Subtracts instead of adding offset and length, so a huge offset cannot wrap round and pass.
    // With size 100, four bytes at 96 fit because 4 <= 4, and four bytes at 98 do not because 4 >
    // 2.
    bool has(std::uint64_t offset, std::uint64_t length) const { return offset <= size && length <= size - offset; }
    // A read past the end gives 0, which the walk takes as a missing table or the end of a list.
    // memcpy is used because offsets in a file need not be aligned for the type.
    std::uint32_t u32(std::uint64_t offset) const {
        std::uint32_t v = 0;
        if (has(offset, 4)) {
            std::memcpy(&v, data + offset, 4);
        }
        return v;
    }
    std::uint64_t u64(std::uint64_t offset) const {
        std::uint64_t v = 0;
        if (has(offset, 8)) {
            std::memcpy(&v, data + offset, 8);
        }
        return v;
    }
};

// Returns the summed length of the names it passed, which serves as proof of work rather than as a
// result. A file whose headers do not fit counts 0.
std::size_t bareWalk(const Mapped& m) {
    std::size_t seen = 0;
    const std::uint32_t pe = m.u32(0x3c);
    // 24 bytes are the 4-byte signature and the 20-byte file header. This one check covers the two
    // copies at +6 and +20 below, which make none themselves.
    if (!m.has(pe, 24)) {
        return 0;
    }
    const std::uint64_t optional = pe + 24;
    std::uint16_t magic = 0, sectionCount = 0, optionalSize = 0;
    std::memcpy(&sectionCount, m.data + pe + 6, 2);
    std::memcpy(&optionalSize, m.data + pe + 20, 2);
    // At least 2 bytes are required so that the magic can be copied next without a check of its
    // own.
    if (!m.has(optional, optionalSize) || optionalSize < 2) {
        return 0;
    }
    std::memcpy(&magic, m.data + optional, 2);
    // The magic 0x20b marks PE32+, the 64-bit form. It moves the data directories from byte 96 to
    // byte 112 of the optional header and widens the import thunks from 4 to 8 bytes.
    const bool plus = magic == 0x20b;
    const std::uint64_t directories = optional + (plus ? 112 : 96);
    // The section table begins where the optional header ends. Its place follows from the size the
    // file states, not from a fixed constant.
    const std::uint64_t sections = optional + optionalSize;
    // Turns an address in the loaded image into a file offset by searching the 40-byte section
    // headers. For a section at 0x1000 with 0x200 raw bytes stored at 0x400, address 0x1010
    // becomes 0x410. Address 0x1200 lies beyond the stored bytes and matches nothing there.
    auto toOffset = [&](std::uint32_t rva) -> std::uint64_t {
        for (std::uint32_t i = 0; i < sectionCount; ++i) {
            const std::uint64_t s = sections + 40ull * i;
            const std::uint32_t va = m.u32(s + 12), raw = m.u32(s + 16), at = m.u32(s + 20);
            if (rva >= va && rva - va < raw) {
                // The difference is widened to 64 bits before the addition, so the sum cannot wrap
                // at 32 bits.
                return at + std::uint64_t{rva - va};
            }
        }
        // The largest 64-bit value means not found. It is greater than any file size, so has
        // refuses it as it stands.
        return ~std::uint64_t{0};
    };
    // Looks for the terminating zero no further than the end of the file, and a name without one
    // counts 0. The check for one byte also ensures that the length given to memchr is at least 1.
    auto nameLength = [&](std::uint64_t offset) -> std::size_t {
        if (!m.has(offset, 1)) {
            return 0;
        }
        const void* end = std::memchr(m.data + offset, 0, m.size - offset);
        return end == nullptr ? 0 : static_cast<std::size_t>(static_cast<const std::uint8_t*>(end) - (m.data + offset));
    };
    const std::uint64_t exportDirectory = toOffset(m.u32(directories));
    if (m.has(exportDirectory, 40)) {
        const std::uint32_t names = m.u32(exportDirectory + 24);
        const std::uint64_t table = toOffset(m.u32(exportDirectory + 32));
        // Bounded by the stated count and also by the file, so a count far too large stops at the
        // first entry that does not fit.
        for (std::uint32_t i = 0; i < names && m.has(table + 4ull * i, 4); ++i) {
            seen += nameLength(toOffset(m.u32(table + 4ull * i)));
        }
    }
    // The import table is the second directory, 8 bytes after the export one. Its 20-byte
    // descriptors carry no count: the list ends at one without a name, or where the file ends.
    for (std::uint64_t d = toOffset(m.u32(directories + 8)); m.has(d, 20); d += 20) {
        // Prefers the lookup table at +0 and falls back to the address table at +16 when the first
        // is zero, since some linkers leave it out. In a file on disk both normally list the same
        // imports.
        const std::uint32_t name = m.u32(d + 12), thunks = m.u32(d) != 0 ? m.u32(d) : m.u32(d + 16);
        if (name == 0) {
            break;
        }
        seen += nameLength(toOffset(name));
        const unsigned width = plus ? 8 : 4;
        for (std::uint64_t t = toOffset(thunks); m.has(t, width); t += width) {
            const std::uint64_t entry = plus ? m.u64(t) : m.u32(t);
            if (entry == 0) {
                break;
            }
            // The top bit, 63 or 31 by width, marks an import by ordinal. A 64-bit entry of
            // 0x8000000000000005 is ordinal 5, which has no name to follow.
            if ((entry >> (plus ? 63 : 31)) == 0) {
                // The two bytes skipped are the hint stored in front of each imported name.
                seen += nameLength(toOffset(static_cast<std::uint32_t>(entry)) + 2);
            }
        }
    }
    return seen;
}

void bareWalkWarm(benchmark::State& state) {
    if (skipWithoutFolder(state)) {
        return;
    }
    std::size_t seen = 0;
    for (auto _ : state) {
        for (const auto& file : wineFiles()) {
            const int fd = ::open(file.c_str(), O_RDONLY);
            struct stat st {};
            // An empty file is sorted out here because mmap refuses a length of 0. The descriptor
            // may still be open at this point, hence the close before moving on.
            if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_size == 0) {
                if (fd >= 0) {
                    ::close(fd);
                }
                continue;
            }
            // A mapping outlives its descriptor, so the file can be closed right away, whether or
            // not the mapping worked.
            void* map = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
            ::close(fd);
            if (map == MAP_FAILED) {
                continue;
            }
            seen += bareWalk(Mapped{static_cast<const std::uint8_t*>(map), static_cast<std::size_t>(st.st_size)});
            ::munmap(map, static_cast<std::size_t>(st.st_size));
        }
    }
    benchmark::DoNotOptimize(seen);
    report(state);
}

// Starts a shell command per file, so the time includes creating processes and formatting the text
// as well as reading the tables.
void objdumpWarm(benchmark::State& state) {
    if (skipWithoutFolder(state)) {
        return;
    }
    // Asked once before the loop. Without this check a missing tool would give empty output for
    // each file and a row that looks very fast.
    if (std::system("x86_64-w64-mingw32-objdump --version >/dev/null 2>&1") != 0) {
        state.SkipWithError("no x86_64-w64-mingw32-objdump: install binutils-mingw-w64-x86-64");
        return;
    }
    std::size_t bytes = 0;
    char buffer[65536];
    for (auto _ : state) {
        for (const auto& file : wineFiles()) {
            const std::string command = "x86_64-w64-mingw32-objdump -p '" + file.string() + "'";
            if (FILE* pipe = ::popen(command.c_str(), "r")) {
                // Reads until nothing is left, because closing the pipe early could cut the tool
                // off in the middle of its listing.
                for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
                    bytes += got;
                }
                ::pclose(pipe);
            }
        }
    }
    benchmark::DoNotOptimize(bytes);
    report(state);
}

// A three-level chain (root.dll -> mid.dll -> leaf.dll), each import found.
struct Chain {
    // The folder member is set by its initialiser before this body runs, although it is declared
    // last. Each export pairs a name with an index into the function list, and 0 is the single
    // function each DLL has.
    Chain() {
        fs::create_directories(folder);
        write("leaf.dll", {}, {{"leaf_f", 0}});
        write("mid.dll", {{"leaf.dll", {{"leaf_f", 0, false}}}}, {{"mid_f", 0}});
        write("root.dll", {{"mid.dll", {{"mid_f", 0, false}}}}, {{"root_f", 0}});
    }
    // Uses the form that reports through an error code, since an exception must not leave a
    // destructor.
    ~Chain() {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
    // A copy would delete the same folder a second time, possibly while the other object still
    // needs it.
    Chain(const Chain&) = delete;
    Chain& operator=(const Chain&) = delete;

    void write(const std::string& name,
               const std::vector<std::pair<std::string, std::vector<sl::testkit::PeBuilder::Import>>>& imports,
               const std::vector<std::pair<std::string, std::uint16_t>>& exports) const {
        sl::testkit::PeBuilder pe(true);
        pe.addExports(1, {{0x1000, ""}}, exports);
        if (!imports.empty()) {
            pe.addImports(imports);
        }
        const std::vector<std::uint8_t> bytes = pe.build();
        // The stream is a temporary, so the file is flushed and closed by the end of this
        // statement and complete when the diagnosis opens it.
        std::ofstream(folder / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

    // The process id keeps two runs at the same time out of each other's folders.
    fs::path folder = fs::temp_directory_path() / ("kx-bench-chain-" + std::to_string(::getpid()));
};

void diagnoseThreeLevelChain(benchmark::State& state) {
    // Static because the benchmark library may call this function several times while it settles
    // the number of iterations. The files are written on the first call and removed at exit.
    static const Chain chain;
    const sl::Path root = sl::Path::fromUtf8((chain.folder / "root.dll").string());
    for (auto _ : state) {
        const sl::LoadDiagnosis diagnosis = sl::diagnoseLoad(root, sl::LoadSearch::restricted);
        // A fault in the chain would mean that different work was timed, so the row fails with the
        // diagnosis as its message.
        if (diagnosis.kind != sl::LoadDiagnosis::Kind::nothingFound) {
            state.SkipWithError(diagnosis.text().c_str());
            return;
        }
        benchmark::DoNotOptimize(diagnosis.filesRead);
    }
}

// A tree the size of a real application's: root.dll imports from 20 DLLs, each of those from 20 of
// its own (421 DLLs), and every one of them also from base.dll, as every DLL imports from kernel32.
// With faults, each branch's first leaf is missing and its second lacks two of the functions taken.
struct ApplicationTree {
    // Used for both levels: the root, 20 branches and 20 x 20 leaves make 421 DLLs, with base.dll
    // besides.
    static constexpr int branches = 20;
    // Has to stay above the highest function taken. With 8 imports at steps of 7 the names run
    // from function_0 to function_49, all within 64.
    static constexpr int exportsPerDll = 64;
    static constexpr int importsPerDependency = 8;

    explicit ApplicationTree(bool faults = false) {
        // Appends to the folder's name itself, not as a subfolder. The tree with faults and the
        // one without can then exist side by side in one process.
        folder += faults ? "-faults" : "";
        fs::create_directories(folder);
        write("base.dll", {});
        for (int i = 0; i < branches; ++i) {
            std::vector<std::string> leaves;
            for (int j = 0; j < branches; ++j) {
                leaves.push_back("leaf_" + std::to_string(i) + "_" + std::to_string(j) + ".dll");
                // The name is already in the list of leaves, so the branch still imports from this
                // DLL although its file is never written. That is the missing dependency.
                if (!faults || j != 0) {
                    // With 42 exports the names stop at function_41. Of the functions taken,
                    // function_35 is still there while function_42 and function_49 are not, which
                    // gives the two lacking ones.
                    write(leaves.back(), {"base.dll"}, faults && j == 1 ? 42 : exportsPerDll);
                }
            }
            // Put in front after the loop, so that the use of leaves.back() and the count of j are
            // not disturbed.
            leaves.insert(leaves.begin(), "base.dll");
            write("branch_" + std::to_string(i) + ".dll", leaves);
        }
        std::vector<std::string> branchNames{"base.dll"};
        for (int i = 0; i < branches; ++i) {
            branchNames.push_back("branch_" + std::to_string(i) + ".dll");
        }
        write("root.dll", branchNames);
    }
    ~ApplicationTree() {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
    ApplicationTree(const ApplicationTree&) = delete;
    ApplicationTree& operator=(const ApplicationTree&) = delete;

    void write(const std::string& name, const std::vector<std::string>& dependencies,
               std::uint16_t exported = exportsPerDll) const {
        sl::testkit::PeBuilder pe(true);
        // All the functions share one address, which is enough because the files are read and
        // never run.
        const std::vector<sl::testkit::PeBuilder::Function> functions(exported, {0x1000, ""});
        std::vector<std::pair<std::string, std::uint16_t>> names;
        for (std::uint16_t i = 0; i < exported; ++i) {
            names.emplace_back("function_" + std::to_string(i), i);
        }
        pe.addExports(1, functions, names);
        std::vector<std::pair<std::string, std::vector<sl::testkit::PeBuilder::Import>>> imports;
        for (const std::string& dependency : dependencies) {
            std::vector<sl::testkit::PeBuilder::Import> taken;
            for (int i = 0; i < importsPerDependency; ++i) {
                // Steps of 7 spread the names taken over the export table instead of using its
                // first eight entries.
                taken.push_back({"function_" + std::to_string(i * 7), 0, false});
            }
            imports.emplace_back(dependency, taken);
        }
        if (!imports.empty()) {
            pe.addImports(imports);
        }
        const std::vector<std::uint8_t> bytes = pe.build();
        std::ofstream(folder / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

    fs::path folder = fs::temp_directory_path() / ("kx-bench-tree-" + std::to_string(::getpid()));
};

// Each round diagnoses the tree's root, and where faults are expected also makes the line for a 126.
void diagnoseTree(benchmark::State& state, const ApplicationTree& tree, sl::LoadDiagnosis::Kind expected) {
    const sl::Path root = sl::Path::fromUtf8((tree.folder / "root.dll").string());
    std::size_t files = 0;
    std::size_t faults = 0;
    for (auto _ : state) {
        const sl::LoadDiagnosis diagnosis = sl::diagnoseLoad(root, sl::LoadSearch::restricted);
        // Checked in each round, so a tree that was built wrongly stops the row instead of
        // yielding a plausible time.
        if (diagnosis.kind != expected) {
            state.SkipWithError(diagnosis.text().c_str());
            return;
        }
        if (expected != sl::LoadDiagnosis::Kind::nothingFound) {
            // Composing the message is inside the timed loop on purpose: with faults, the row
            // measures the diagnosis and its text together.
            benchmark::DoNotOptimize(diagnosis.text(sl::ErrorCode(126, "Module not found.")).size());
        }
        // Assigned, not added up, so the counters show the figures of one round. The tree on disk
        // does not change between rounds.
        files = diagnosis.filesRead;
        faults = diagnosis.faults.size();
    }
    state.counters["files"] = static_cast<double>(files);
    state.counters["faults"] = static_cast<double>(faults);
}

void diagnoseApplicationTree(benchmark::State& state) {
    static const ApplicationTree tree;
    diagnoseTree(state, tree, sl::LoadDiagnosis::Kind::nothingFound);
}

// The same tree with 60 faults: 20 DLLs missing and 40 functions lacking, each listed.
void diagnoseApplicationTreeWithFaults(benchmark::State& state) {
    static const ApplicationTree tree(true);
    // A diagnosis has one kind, and this tree has both missing DLLs and lacking functions. The row
    // requires dependencyMissing and fails on any other kind.
    diagnoseTree(state, tree, sl::LoadDiagnosis::Kind::dependencyMissing);
}

void writePe(const fs::path& file, const sl::testkit::PeBuilder& pe) {
    const std::vector<std::uint8_t> bytes = pe.build();
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// 20,000 DLL names that are nowhere, looked for by the plain rules through 5,000 folders on PATH:
// each folder is listed once, and each name looked up once in what they hold together.
struct LongPath {
    static constexpr int names = 20000;
    static constexpr int folders = 5000;

    LongPath() {
        fs::create_directories(folder);
        std::vector<std::pair<std::string, std::vector<sl::testkit::PeBuilder::Import>>> imports;
        for (int i = 0; i < names; ++i) {
            imports.push_back({"absent_" + std::to_string(i) + ".dll", {{"f", 0, false}}});
        }
        sl::testkit::PeBuilder pe(true);
        pe.addImports(imports);
        writePe(folder / "root.dll", pe);
        for (int i = 0; i < folders; ++i) {
            // The folders are left empty and sit below the one that holds root.dll, so none of the
            // absent names can turn up in them.
            const fs::path onPath = folder / "path" / std::to_string(i);
            fs::create_directories(onPath);
            // The colon goes before each entry but the first, as in .../path/0:.../path/1. A
            // leading colon would add an empty entry, which on POSIX systems means the current
            // directory.
            path += (i == 0 ? "" : ":") + onPath.string();
        }
    }
    ~LongPath() {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
    LongPath(const LongPath&) = delete;
    LongPath& operator=(const LongPath&) = delete;

    fs::path folder = fs::temp_directory_path() / ("kx-bench-path-" + std::to_string(::getpid()));
    std::string path;
};

void diagnoseAbsentNamesOnALongPath(benchmark::State& state) {
    static const LongPath tree;
    const char* saved = std::getenv("PATH");
    // Copied into a string at once, because the pointer from getenv may no longer be valid after
    // setenv changes the variable.
    const std::string savedPath = saved != nullptr ? saved : "";
    ::setenv("PATH", tree.path.c_str(), 1);
    const sl::Path root = sl::Path::fromUtf8((tree.folder / "root.dll").string());
    std::size_t nodes = 0;
    for (auto _ : state) {
        const sl::LoadDiagnosis diagnosis = sl::diagnoseLoad(root, sl::LoadSearch::plain);
        if (diagnosis.kind != sl::LoadDiagnosis::Kind::dependencyMissing) {
            state.SkipWithError(diagnosis.text().c_str());
            // Leaves the loop instead of the function, so that PATH is set back below even when
            // the row fails.
            break;
        }
        nodes = diagnosis.tree.size();
    }
    ::setenv("PATH", savedPath.c_str(), 1);
    state.counters["names"] = static_cast<double>(nodes - 1);
}

// A forwarder loop of 60,000-byte names (b.f -> b.L, b.L -> b.L) taken 1,000 times: followed once,
// and said once.
void diagnoseForwarderLoop(benchmark::State& state) {
    const fs::path folder = fs::temp_directory_path() / ("kx-bench-loop-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    {
        // The inner block frees the long text and the builders before the timing starts.
        const std::string loop(60000, 'L');
        sl::testkit::PeBuilder b(true);
        // Both functions are forwarders to the long name: f is function 0, and the long name is
        // function 1, which forwards to itself. Following f therefore enters the loop at its
        // second step.
        b.addExports(1, {{0, "b." + loop}, {0, "b." + loop}}, {{"f", 0}, {loop, 1}});
        writePe(folder / "b.dll", b);
        sl::testkit::PeBuilder root(true);
        root.addImports({{"b.dll", std::vector<sl::testkit::PeBuilder::Import>(1000, {"f", 0, false})}});
        writePe(folder / "root.dll", root);
    }
    const sl::Path root = sl::Path::fromUtf8((folder / "root.dll").string());
    std::size_t text = 0;
    for (auto _ : state) {
        const sl::LoadDiagnosis diagnosis = sl::diagnoseLoad(root, sl::LoadSearch::restricted);
        // Starts again in each round, so the counter is the text of one diagnosis. Naming the loop
        // once per import would come to about 1,000 x 60,000 bytes, or 60 MB, which the counter
        // would show at once.
        text = diagnosis.text().size();
        for (const sl::DependencyNode& node : diagnosis.tree) {
            for (const std::string& lack : node.lacking) {
                text += lack.size();
            }
        }
    }
    state.counters["text_bytes"] = static_cast<double>(text);
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

// The same tables in a file with megabytes of data after them: the cost follows the tables.
void inspectPaddedFile(benchmark::State& state) {
    const fs::path file = fs::temp_directory_path() / ("kx-bench-padded-" + std::to_string(::getpid()) + ".dll");
    {
        sl::testkit::PeBuilder pe(true);
        std::vector<sl::testkit::PeBuilder::Function> functions(500, {0x1000, ""});
        std::vector<std::pair<std::string, std::uint16_t>> names;
        for (std::uint16_t i = 0; i < 500; ++i) {
            names.emplace_back("function_" + std::to_string(i), i);
        }
        pe.addExports(1, functions, names);
        std::vector<std::uint8_t> bytes = pe.build();
        // The argument is in units of 1,048,576 bytes: 0 leaves the file as built and 256 adds
        // 268,435,456 zero bytes after the tables. The block around this frees the buffer before
        // the loop.
        bytes.resize(bytes.size() + static_cast<std::size_t>(state.range(0)) * 1024 * 1024);
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    const sl::Path path = sl::Path::fromUtf8(file.string());
    for (auto _ : state) {
        benchmark::DoNotOptimize(sl::inspectImage(path).exports.size());
    }
    fs::remove(file);
}

// Small files whose tables hand out one long text over and over: one 60,000-byte forwarder under
// 10,000 names (200 KB), and 1,024 descriptors over one 65,000-byte DLL name and one table of 1,024
// ordinals (95 KB). Each read stops at the budget; the time is what reaching it costs.
void inspectSharedText(benchmark::State& state) {
    sl::testkit::PeBuilder pe(true);
    // Argument 0 builds the file with the shared forwarder, and any other value the one with the
    // shared DLL name.
    if (state.range(0) == 0) {
        std::vector<std::pair<std::string, std::uint16_t>> names;
        for (int i = 0; i < 10000; ++i) {
            // Each name points to function 0. A reader that copied the forwarder for each name
            // would need 10,000 x 60,000 bytes, or 600 MB.
            names.emplace_back("n" + std::to_string(i), 0);
        }
        pe.addExports(1, {{0, "b." + std::string(60000, 'f')}}, names);
    } else {
        const std::uint32_t name = pe.addText(std::string(65000, 'd'));
        std::vector<sl::testkit::PeBuilder::Import> ordinals;
        for (std::uint16_t i = 1; i <= 1024; ++i) {
            ordinals.push_back({"", i, true});
        }
        const std::uint32_t table = pe.addLookupTable(ordinals);
        // Each descriptor refers to the same name and the same table. Expanded in full, that would
        // be 1,024 x 1,024 or 1,048,576 imports, and 1,024 copies of the 65,000-byte name.
        pe.addDescriptors(std::vector<sl::testkit::PeBuilder::Descriptor>(1024, {table, name, table}));
    }
    const fs::path file = fs::temp_directory_path() / ("kx-bench-shared-" + std::to_string(::getpid()) + ".dll");
    const std::vector<std::uint8_t> bytes = pe.build();
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    const sl::Path path = sl::Path::fromUtf8(file.string());
    for (auto _ : state) {
        sl::ErrorCode error;
        benchmark::DoNotOptimize(sl::inspectImage(path, error).exports.size());
        // The row is valid just when the read is refused with 193, the Windows code for a bad
        // executable format. A read that ran to its end would have timed something else. Leaving
        // by break still reaches the removal of the file.
        if (error.value() != 193) {
            state.SkipWithError("the read did not stop at the budget");
            break;
        }
    }
    state.counters["file_bytes"] = static_cast<double>(bytes.size());
    fs::remove(file);
}

// Counts what a view writes and keeps none of it.
class CountingBuffer : public std::streambuf {
public:
    // Never reset, so it grows over all the iterations of a row. The probe rows divide it by their
    // number at the end.
    std::uint64_t bytes = 0;

protected:
    // Takes whole runs of characters and reports them all as written, so the stream sees no error.
    std::streamsize xsputn(const char*, std::streamsize count) override {
        bytes += static_cast<std::uint64_t>(count);
        return count;
    }
    // No buffer is ever set, so single characters arrive here one by one. not_eof keeps the return
    // value from being read as a failure, which would stop the stream from accepting more.
    int_type overflow(int_type c) override {
        ++bytes;
        return traits_type::not_eof(c);
    }
};

struct ManyExports {
    ManyExports() {
        sl::testkit::PeBuilder pe(true);
        std::vector<std::pair<std::string, std::uint16_t>> names;
        // The counter is wider than the index it yields: a 16-bit one would go from 65535 back to
        // 0 and the loop would never end.
        for (std::uint32_t i = 0; i < 65536; ++i) {
            names.emplace_back("exported_function_" + std::to_string(i), static_cast<std::uint16_t>(i));
        }
        pe.addExports(1, std::vector<sl::testkit::PeBuilder::Function>(65536, {0x100000, ""}), names);
        const std::vector<std::uint8_t> bytes = pe.build();
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    ~ManyExports() {
        std::error_code ignored;
        fs::remove(file, ignored);
    }
    ManyExports(const ManyExports&) = delete;
    ManyExports& operator=(const ManyExports&) = delete;

    fs::path file = fs::temp_directory_path() / ("kx-bench-exports-" + std::to_string(::getpid()) + ".dll");
};

// sharedlib-probe --exports FILE (range 1: --json), reading the file included, as a run of the probe
// does: over Wine's msvcp90.dll (3,137 exports) with range 0, over 65,536 exports built here with 1.
void probeExports(benchmark::State& state) {
    // Built on the first call whichever file the row reads, before the loop and so outside its
    // time.
    static const ManyExports many;
    const std::string file = state.range(0) == 0 ? std::string(wineFolder) + "/msvcp90.dll" : many.file.string();
    // In effect a test for Wine's file, since the other one has just been written.
    if (!fs::exists(file)) {
        state.SkipWithError("no msvcp90.dll in Wine's PE folder: install wine64");
        return;
    }
    const bool json = state.range(1) == 1;
    CountingBuffer buffer;
    std::ostream out(&buffer);
    for (auto _ : state) {
        // New printers in each round, as a fresh run of the probe would have. Both are made
        // whichever form is chosen, so the cost of making them is the same in the two rows.
        probe::TextPrinter lines(out, out);
        probe::JsonPrinter document(out);
        probe::Printer& printer = json ? static_cast<probe::Printer&>(document) : lines;
        if (probe::printExports(printer, file) != probe::ExitStatus::allFound) {
            state.SkipWithError("the listing failed");
            return;
        }
    }
    state.SetLabel(json ? "json" : "text");
    // The buffer has counted all the rounds together, so dividing by their number gives the size
    // of one listing.
    state.counters["bytes"] = static_cast<double>(buffer.bytes) / static_cast<double>(state.iterations());
}

// sharedlib-probe --deps over the tree of 421 DLLs (range 1: --json), the diagnosis included, as a
// run of the probe does. The JSON form is held to 2 times the text form's time.
void probeDependencies(benchmark::State& state) {
    // Has the same folder name and the same files as the tree in diagnoseApplicationTree. Both
    // objects live until the program exits, so neither deletes the folder while the other row
    // still reads it.
    static const ApplicationTree tree;
    const std::string root = (tree.folder / "root.dll").string();
    const bool json = state.range(0) == 1;
    probe::Options options;
    options.restricted = true;
    CountingBuffer buffer;
    std::ostream out(&buffer);
    for (auto _ : state) {
        probe::TextPrinter lines(out, out);
        probe::JsonPrinter document(out);
        probe::Printer& printer = json ? static_cast<probe::Printer&>(document) : lines;
        if (probe::printDependencies(printer, root, options) != probe::ExitStatus::allFound) {
            state.SkipWithError("the tree has a fault");
            return;
        }
    }
    state.SetLabel(json ? "json" : "text");
    state.counters["bytes"] = static_cast<double>(buffer.bytes) / static_cast<double>(state.iterations());
}

} // namespace

BENCHMARK(inspectPaddedFile)->Arg(0)->Arg(256)->Unit(benchmark::kMicrosecond);
BENCHMARK(inspectImageWarm)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(inspectExportsWarm)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(inspectSharedText)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
// The number of passes is fixed because each one goes back to the disk, and a minimum time would
// not bound how long that takes.
BENCHMARK(inspectImageCold)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(bareWalkWarm)->Unit(benchmark::kMillisecond)->MinTime(2.0);
// One pass is enough here, as it already starts the tool once for each file in the folder.
BENCHMARK(objdumpWarm)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(diagnoseThreeLevelChain)->Unit(benchmark::kMicrosecond);
BENCHMARK(diagnoseApplicationTree)->Unit(benchmark::kMillisecond);
BENCHMARK(diagnoseApplicationTreeWithFaults)->Unit(benchmark::kMillisecond);
BENCHMARK(diagnoseAbsentNamesOnALongPath)->Unit(benchmark::kMillisecond);
BENCHMARK(diagnoseForwarderLoop)->Unit(benchmark::kMillisecond);
// Gives four rows, one for each pairing of file (first value) and output form (second value).
BENCHMARK(probeExports)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(probeDependencies)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
