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
    // Made by a post-link step, which needs Python.
    bool needsPatch = false;
    // An import name that is a drive path, which names nothing off Windows.
    bool windowsOnly = false;
    // Carries a manifest, which windres builds.
    bool needsManifest = false;
};

// Why a row cannot run in this build or on this system; empty when it can (DiagnoseLoadTest.cpp).
std::string whyNotHere(const DiagnosisCase& c);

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
        {"DllThatImportsItself", "self/self.dll", LoadSearch::plain, Kind::nothingFound, {}, "", ""},
        {"CycleBackToTheLibraryLoaded",
         "cycle/cyca.dll",
         LoadSearch::plain,
         Kind::nothingFound,
         {},
         "",
         "",
         "cycle/deps"},
        {"CycleBesideADllMissing",
         "cyclemissing/cmxa.dll",
         LoadSearch::plain,
         Kind::dependencyMissing,
         {"cmxa.dll", "cmxb.dll", "cmxc.dll"},
         "",
         "",
         "cyclemissing/deps"},
        {"Pe32HeaderUnderAnX8664Machine",
         "machine/mixed.dll",
         LoadSearch::plain,
         Kind::malformedImage,
         {"mixed.dll"},
         "",
         "",
         nullptr,
         true,
         true},
        {"DependencyWithAPe32HeaderUnderAnX8664Machine",
         "machine/usesmixed.dll",
         LoadSearch::restricted,
         Kind::malformedImage,
         {"usesmixed.dll", "mixed.dll"},
         "",
         "",
         nullptr,
         true,
         true},
        {"ImportNameWithoutExtension",
         "names/noext.dll",
         LoadSearch::restricted,
         Kind::nothingFound,
         {},
         "",
         "",
         nullptr,
         false,
         true},
        {"ImportNameWithATrailingDot",
         "names/dot/dot.dll",
         LoadSearch::restricted,
         Kind::nothingFound,
         {},
         "",
         "",
         nullptr,
         false,
         true},
        {"ImportNameWithATrailingDotAfterItsExtension",
         "names/dlldot.dll",
         LoadSearch::restricted,
         Kind::nothingFound,
         {},
         "",
         "",
         nullptr,
         false,
         true},
        {"ImportNameWithATrailingSpace",
         "names/dllspace.dll",
         LoadSearch::restricted,
         Kind::nothingFound,
         {},
         "",
         "",
         nullptr,
         false,
         true},
        {"ImportNameWithATrailingSpaceAndNoExtension",
         "names/space.dll",
         LoadSearch::restricted,
         Kind::nothingFound,
         {},
         "",
         "",
         nullptr,
         false,
         true},
        {"ImportNameWithALeadingSpace",
         "names/leadingspace.dll",
         LoadSearch::restricted,
         Kind::dependencyMissing,
         {"leadingspace.dll", " d.dll"},
         "",
         "",
         nullptr,
         false,
         true},
        {"ImportNameThatIsARelativePath",
         "names/relative.dll",
         LoadSearch::restricted,
         Kind::nothingFound,
         {},
         "",
         "",
         nullptr,
         false,
         true},
        {"ImportNameThatIsARelativePathOnlyTheCurrentFolderHolds",
         "names/cwdonly.dll",
         LoadSearch::restricted,
         Kind::dependencyMissing,
         {"cwdonly.dll", "cwdsub\\d.dll"},
         "",
         "",
         "names/cwd",
         false,
         true},
        {"ImportNameThatIsAnAbsolutePath",
         "names/absolute.dll",
         LoadSearch::restricted,
         Kind::nothingFound,
         {},
         "",
         "",
         nullptr,
         false,
         true,
         true},
        {"ImportNameThatIsALongFormPath",
         "names/longform.dll",
         LoadSearch::restricted,
         Kind::nothingFound,
         {},
         "",
         "",
         nullptr,
         false,
         true,
         true},
        {"ForwarderWhoseModuleHasAnExtension",
         "forward/usesfwd.dll",
         LoadSearch::restricted,
         Kind::nothingFound,
         {},
         "",
         ""},
        {"ManifestAsksForAnAbsentAssembly",
         "sxs/absent.dll",
         LoadSearch::restricted,
         Kind::nothingFound,
         {},
         "",
         "",
         nullptr,
         false,
         false,
         false,
         true},
        {"ForwarderModuleGetsNoSecondExtension",
         "forwardext/usesfwx.dll",
         LoadSearch::restricted,
         Kind::functionMissing,
         {"usesfwx.dll", "fwx.dll"},
         "fwd_f (forwarded to fd.dll.fd_f, and fd.dll is missing)",
         ""},
    };
    return cases;
}

// Trees with several faults at once (tests/fixtures/diagnose/tree.cmake), and one with none in the
// way whose load still fails; each with the code Wine 8's loader gave when it loaded the tree by the
// restricted rules, and how the why line for that code begins.
struct TreeCase {
    const char* name;
    const char* file;
    std::vector<Kind> kinds;
    // The DLL each fault is at.
    std::vector<std::string> at;
    int wineCode;
    std::string why;
    bool needsPe32 = false;
};

inline void PrintTo(const TreeCase& c, std::ostream* out) { *out << c.name; }

inline const std::vector<TreeCase>& treeCases() {
    static const std::vector<TreeCase> cases = {
        {"WholeTree", "tree/whole/app.dll", {}, {}, 0, "nothing found in the way of loading app.dll: "},
        // The lacking function is met first; Wine fails for the missing DLL and stubs the function.
        {"MissingDllAndALackingFunctionMetBeforeIt",
         "tree/two/app.dll",
         {Kind::dependencyMissing, Kind::functionMissing},
         {"l5_3.dll", "l2_1.dll"},
         126,
         "l5_3.dll is missing: app.dll -> m5.dll -> l5_3.dll; searched: "},
        {"ThreeFaultsOfThreeKinds",
         "tree/three/app.dll",
         {Kind::wrongMachine, Kind::dependencyMissing, Kind::functionMissing},
         {"l3_3.dll", "l6_1.dll", "l2_1.dll"},
         126,
         "l3_3.dll (",
         true},
        {"ThirtyTwoBitDllAndALackingFunction",
         "tree/machine/app.dll",
         {Kind::wrongMachine, Kind::functionMissing},
         {"l3_3.dll", "l4_2.dll"},
         126,
         "l3_3.dll (",
         true},
        // Wine binds both to stubs; m2's DllMain calls one, which fails the load.
        {"TwoLackingFunctionsOneCalledAtLoad",
         "tree/stub/app.dll",
         {Kind::functionMissing, Kind::functionMissing},
         {"l2_1.dll", "l4_2.dll"},
         317,
         "l2_1.dll ("},
        {"DependencyWhoseDllMainFails",
         "initfail/inituser.dll",
         {},
         {},
         1114,
         "1114, an initialisation routine failed: a DllMain returned FALSE; these run theirs, in this order, the "
         "system stopping at the first that fails: initdep.dll, inituser.dll; nothing in the tree explains it"},
    };
    return cases;
}

inline std::vector<Kind> faultKinds(const LoadDiagnosis& diagnosis) {
    std::vector<Kind> kinds;
    for (const LoadDiagnosis::Fault& fault : diagnosis.faults) {
        kinds.push_back(fault.kind);
    }
    return kinds;
}

inline std::vector<std::string> faultDlls(const LoadDiagnosis& diagnosis) {
    std::vector<std::string> names;
    for (const LoadDiagnosis::Fault& fault : diagnosis.faults) {
        names.push_back(fault.chain.back());
    }
    return names;
}

} // namespace storage::sharedlib::testkit
