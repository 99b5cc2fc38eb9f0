// The reader held to binutils: every DLL and program of a folder of real PE files (Wine's), and the
// 32-bit DLLs built here, read both ways, the exports and imports compared file by file.

#include <storage/sharedlib/Inspect.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace storage::sharedlib::testkit {
namespace {

struct Listing {
    std::vector<std::string> exports;
    std::vector<std::string> imports;
};

std::string hex(std::uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
    return text;
}

// binutils prints no delay-load imports, so the comparison leaves them out.
Listing fromReader(const ImageInfo& info) {
    Listing listing;
    for (const ImageExport& e : info.exports) {
        listing.exports.push_back(std::to_string(e.ordinal) + ' ' + e.name + ' ' +
                                  (e.forwarder.empty() ? hex(e.rva) : "-> " + e.forwarder));
    }
    for (const ImageDependency& d : info.dependencies) {
        if (d.delayLoaded) {
            continue;
        }
        for (const ImportedFunction& f : d.functions) {
            listing.imports.push_back(d.dllName + ' ' + (f.byOrdinal ? "#" + std::to_string(f.ordinal) : f.name));
        }
    }
    return listing;
}

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// Parses the export and import sections of `objdump -p`.
Listing fromObjdump(const std::string& text) {
    enum class In { nothing, addresses, names, imports };
    In in = In::nothing;
    unsigned long base = 0;
    std::vector<std::pair<unsigned long, std::string>> targets;
    std::vector<std::pair<unsigned long, std::string>> names;
    std::string dll;
    Listing listing;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (startsWith(line, "Export Address Table -- Ordinal Base ")) {
            base = std::stoul(line.substr(37));
            in = In::addresses;
        } else if (line == "[Ordinal/Name Pointer] Table") {
            in = In::names;
        } else if (startsWith(line, "\tDLL Name: ")) {
            dll = line.substr(11);
            in = In::imports;
        } else if (line.empty() || line[0] != '\t') {
            in = In::nothing;
        } else if (in == In::addresses) {
            unsigned long index = 0, ordinal = 0, rva = 0;
            int used = 0;
            if (std::sscanf(line.c_str(), "\t[%lu] +base[%lu] %lx %n", &index, &ordinal, &rva, &used) == 3) {
                const std::string rest = line.substr(static_cast<std::size_t>(used));
                targets.emplace_back(ordinal,
                                     startsWith(rest, "Forwarder RVA -- ") ? "-> " + rest.substr(17) : hex(rva));
            }
        } else if (in == In::names) {
            unsigned long index = 0;
            int used = 0;
            if (std::sscanf(line.c_str(), "\t[%lu] %n", &index, &used) == 1) {
                names.emplace_back(index + base, line.substr(static_cast<std::size_t>(used)));
            }
        } else if (in == In::imports && !startsWith(line, "\tvma:")) {
            unsigned long long thunk = 0;
            char hint[32] = {};
            int used = 0;
            if (std::sscanf(line.c_str(), "\t%llx %31s %n", &thunk, hint, &used) == 2) {
                const std::string name = line.substr(static_cast<std::size_t>(used));
                const bool byOrdinal = (thunk >> 31) != 0 && name == "<none>";
                listing.imports.push_back(dll + ' ' + (byOrdinal ? "#" + std::to_string(thunk & 0xffff) : name));
            }
        }
    }
    for (const auto& [ordinal, target] : targets) {
        bool named = false;
        for (const auto& [nameOrdinal, name] : names) {
            if (nameOrdinal == ordinal) {
                std::string row = std::to_string(ordinal);
                row += ' ';
                row += name;
                row += ' ';
                row += target;
                listing.exports.push_back(std::move(row));
                named = true;
            }
        }
        if (!named) {
            listing.exports.push_back(std::to_string(ordinal) + "  " + target);
        }
    }
    return listing;
}

std::string objdump(const std::filesystem::path& file) {
    const std::string command = std::string(KX_MINGW_OBJDUMP) + " -p '" + file.string() + "' 2>/dev/null";
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[65536];
        for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
            out.append(buffer, got);
        }
        pclose(pipe);
    }
    return out;
}

std::string firstDifference(std::vector<std::string> ours, std::vector<std::string> theirs) {
    std::sort(ours.begin(), ours.end());
    std::sort(theirs.begin(), theirs.end());
    std::vector<std::string> onlyOurs, onlyTheirs;
    std::set_difference(ours.begin(), ours.end(), theirs.begin(), theirs.end(), std::back_inserter(onlyOurs));
    std::set_difference(theirs.begin(), theirs.end(), ours.begin(), ours.end(), std::back_inserter(onlyTheirs));
    if (onlyOurs.empty() && onlyTheirs.empty()) {
        return "";
    }
    return "reader only: " + (onlyOurs.empty() ? std::string("-") : onlyOurs.front()) + " (" +
           std::to_string(onlyOurs.size()) +
           "), objdump only: " + (onlyTheirs.empty() ? std::string("-") : onlyTheirs.front()) + " (" +
           std::to_string(onlyTheirs.size()) + ")";
}

struct Totals {
    std::size_t files = 0;
    std::size_t exports = 0;
    std::size_t imports = 0;
    std::size_t mismatches = 0;
};

// The file read whole, and each of its tables read alone as the probe's listings read them.
void compare(const std::filesystem::path& file, Totals& totals) {
    const Path path = Path::fromUtf8(file.u8string());
    ErrorCode error;
    const ImageInfo info = inspectImage(path, error);
    ASSERT_FALSE(error) << file << ": " << error.toString();
    const Listing ours = fromReader(info);
    const Listing exportsAlone = fromReader(inspectImage(path, ImageTables::exports, error));
    const Listing importsAlone = fromReader(inspectImage(path, ImageTables::imports, error));
    ASSERT_FALSE(error) << file << ": " << error.toString();
    const Listing theirs = fromObjdump(objdump(file));
    ++totals.files;
    totals.exports += theirs.exports.size();
    totals.imports += theirs.imports.size();
    std::string exports = firstDifference(ours.exports, theirs.exports);
    std::string imports = firstDifference(ours.imports, theirs.imports);
    if (exports.empty() && (!exportsAlone.imports.empty() || exportsAlone.exports != ours.exports)) {
        exports = "read alone: " + firstDifference(exportsAlone.exports, theirs.exports);
    }
    if (imports.empty() && (!importsAlone.exports.empty() || importsAlone.imports != ours.imports)) {
        imports = "read alone: " + firstDifference(importsAlone.imports, theirs.imports);
    }
    if (!exports.empty() || !imports.empty()) {
        ++totals.mismatches;
        ADD_FAILURE() << file << ": exports " << (exports.empty() ? "same" : exports) << "; imports "
                      << (imports.empty() ? "same" : imports);
    }
}

void report(const char* what, const Totals& totals) {
    std::cout << what << ": " << totals.files << " files, " << totals.exports << " exports, " << totals.imports
              << " imports compared, " << totals.mismatches << " files differ\n";
    ::testing::Test::RecordProperty("files", static_cast<int>(totals.files));
    ::testing::Test::RecordProperty("exports", static_cast<int>(totals.exports));
    ::testing::Test::RecordProperty("imports", static_cast<int>(totals.imports));
    ::testing::Test::RecordProperty("mismatches", static_cast<int>(totals.mismatches));
}

bool hasObjdump() { return std::filesystem::exists(KX_MINGW_OBJDUMP); }

TEST(ObjdumpDifferential, EveryDllAndProgramOfTheWineFolderReadsAsBinutilsReadsIt) {
    const std::filesystem::path folder = KX_WINE_PE_FOLDER;
    if (!hasObjdump()) {
        GTEST_SKIP() << "no MinGW objdump (" << KX_MINGW_OBJDUMP << "): install binutils-mingw-w64-x86-64";
    }
    if (!std::filesystem::is_directory(folder)) {
        GTEST_SKIP() << "no Wine PE folder " << folder << ": install wine64 (scripts/windows/setup-toolchain)";
    }
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string extension = entry.path().extension().string();
        if (entry.is_regular_file() && (extension == ".dll" || extension == ".exe")) {
            files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    Totals totals;
    for (const auto& file : files) {
        compare(file, totals);
    }
    report("wine folder", totals);
    EXPECT_GT(totals.files, 0u);
}

TEST(ObjdumpDifferential, ThirtyTwoBitDllsBuiltHereReadAsBinutilsReadsThem) {
    const std::string built = KX_PE32_FIXTURES;
    if (built.empty()) {
        GTEST_SKIP() << "no i686 MinGW compiler at configure time: install g++-mingw-w64-i686-posix";
    }
    if (!hasObjdump()) {
        GTEST_SKIP() << "no MinGW objdump (" << KX_MINGW_OBJDUMP << ")";
    }
    Totals totals;
    std::istringstream list(built);
    for (std::string file; std::getline(list, file, ';');) {
        ErrorCode error;
        const ImageInfo info = inspectImage(Path::fromUtf8(file), error);
        ASSERT_FALSE(error) << error.toString();
        EXPECT_FALSE(info.is64Bit);
        EXPECT_EQ(machineName(info.machine), "x86");
        compare(file, totals);
    }
    report("i686 fixtures", totals);
    EXPECT_GT(totals.exports, 0u);
    EXPECT_GT(totals.imports, 0u);
}

} // namespace
} // namespace storage::sharedlib::testkit
