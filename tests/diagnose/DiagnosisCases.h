#pragma once

// The diagnosis chains (tests/fixtures/diagnose) and what diagnoseLoad says of each, shared by the
// portable test and the one that compares it with what the system's loader does.

#include "../support/Fixtures.h"

#include <storage/sharedlib/Inspect.h>

#include <kernel32/Kernel32.h>

#include <filesystem>
#include <string>
#include <vector>

namespace storage::sharedlib::testkit {

struct DiagnosisCase {
    const char* name;
    const char* file;
    LoadSearch search;
    LoadDiagnosis::Kind kind;
    std::vector<std::string> chain;
    // The function a dependency lacks, or the machine of the file at fault.
    std::string function;
    std::string fileMachine;
    // A folder of the chains made the current one for the diagnosis and the load.
    const char* currentFolder = nullptr;
    bool needsPe32 = false;
};

inline void PrintTo(const DiagnosisCase& c, std::ostream* out) { *out << c.name; }

// A cross build names the chains by their folder on the build machine, which a program under Wine
// reaches through the drive Wine maps onto it.
inline std::filesystem::path chainFolder() {
#if defined(_WIN32)
    using ToDos = WCHAR*(CDECL*)(LPCSTR);
    const HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
    const FARPROC proc = kernel32 != nullptr ? GetProcAddress(kernel32, "wine_get_dos_file_name") : nullptr;
    if (proc != nullptr) {
        WCHAR* dos = reinterpret_cast<ToDos>(reinterpret_cast<void*>(proc))(KX_DIAGNOSE_CHAINS);
        if (dos != nullptr) {
            std::filesystem::path converted(dos);
            HeapFree(GetProcessHeap(), 0, dos);
            return converted;
        }
    }
#endif
    return std::filesystem::u8path(KX_DIAGNOSE_CHAINS);
}

inline std::filesystem::path chainFile(const std::string& relative) {
    return chainFolder() / std::filesystem::u8path(relative).make_preferred();
}

// Makes a folder the current one while it lives.
class CurrentFolder {
public:
    explicit CurrentFolder(const char* relative) : m_saved(std::filesystem::current_path()) {
        if (relative != nullptr) {
            std::filesystem::current_path(chainFile(relative));
        }
    }
    ~CurrentFolder() { std::filesystem::current_path(m_saved); }
    CurrentFolder(const CurrentFolder&) = delete;
    CurrentFolder& operator=(const CurrentFolder&) = delete;

private:
    std::filesystem::path m_saved;
};

using Kind = LoadDiagnosis::Kind;

inline const std::vector<DiagnosisCase>& diagnosisCases() {
    static const std::vector<DiagnosisCase> cases = {
        {"ThreeLevelChainWithTheLeafMissing",
         "leafmissing/root.dll",
         LoadSearch::restricted,
         Kind::dependencyMissing,
         {"root.dll", "mid.dll", "leaf.dll"},
         "",
         ""},
        {"PlainRulesSkipTheLibrarysOwnFolder",
         "leafmissing/root.dll",
         LoadSearch::plain,
         Kind::dependencyMissing,
         {"root.dll", "mid.dll"},
         "",
         ""},
        {"ThreeLevelChainWhole", "complete/root.dll", LoadSearch::restricted, Kind::nothingFound, {}, "", ""},
        {"DependencyLacksAFunctionByName",
         "lacking/lackname.dll",
         LoadSearch::restricted,
         Kind::functionMissing,
         {"lackname.dll", "dep.dll"},
         "absent",
         ""},
        {"DependencyLacksAnOrdinal",
         "lacking/lackordinal.dll",
         LoadSearch::restricted,
         Kind::functionMissing,
         {"lackordinal.dll", "dep.dll"},
         "#7",
         ""},
        {"ApiSetTheSystemResolves", "apiset/apiset.dll", LoadSearch::restricted, Kind::nothingFound, {}, "", ""},
        {"DependencyInNoFolderSearched",
         "loaded/usespre.dll",
         LoadSearch::restricted,
         Kind::dependencyMissing,
         {"usespre.dll", "pre.dll"},
         "",
         ""},
        {"RestrictedRulesFindTheGenuineCopy",
         "restricted/plug.dll",
         LoadSearch::restricted,
         Kind::nothingFound,
         {},
         "",
         "",
         "planted"},
        {"PlainRulesFindThePlantedCopy",
         "restricted/plug.dll",
         LoadSearch::plain,
         Kind::functionMissing,
         {"plug.dll", "rdep.dll"},
         "needed",
         "",
         "planted"},
        {"FileMissing", "nowhere/absent.dll", LoadSearch::plain, Kind::fileMissing, {"absent.dll"}, "", ""},
        {"ThirtyTwoBitLibrary",
         "machine/lib32.dll",
         LoadSearch::plain,
         Kind::wrongMachine,
         {"lib32.dll"},
         "",
         "x86",
         nullptr,
         true},
        {"ThirtyTwoBitDependency",
         "machine/uses32.dll",
         LoadSearch::restricted,
         Kind::wrongMachine,
         {"uses32.dll", "lib32.dll"},
         "",
         "x86",
         nullptr,
         true},
    };
    return cases;
}

} // namespace storage::sharedlib::testkit
