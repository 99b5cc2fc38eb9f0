#pragma once

// Which copy of a DLL the loader takes, for each choice of search flags, when a copy waits in every
// folder a search may look in: as measured under Wine 8 (tests/loader/SearchOrderWindowsTest.cpp
// checks each row there), and, over the Linux stand-in, the same rows where it can imitate them
// (SearchOrderPosixTest.cpp); beside it, the copies diagnoseLoad names under the same flags, checked
// against the loader's copy load by load under Wine, and over the stand-in in every folder a test
// can write. Each list is the copies taken one load after another, the copy taken being removed
// before the next load: its first entry is the copy taken with a copy everywhere, and after its last
// the load fails with 126 and the diagnosis names none.

#include <storage/sharedlib/SearchFlags.h>

#include <ostream>
#include <string>
#include <vector>

namespace storage::sharedlib::testkit {

// Every folder a copy is planted in; the texts say why a search looks there.
enum class Candidate {
    libraryFolder,
    programFolder,
    system32,
    windowsFolder,
    currentFolder,
    pathEntry,
    addedFolder,
    setDllDirectory,
};

inline const char* candidateText(Candidate candidate) {
    switch (candidate) {
    case Candidate::libraryFolder:
        return "the library's folder";
    case Candidate::programFolder:
        return "the program's folder";
    case Candidate::system32:
        return "System32";
    case Candidate::windowsFolder:
        return "the Windows folder";
    case Candidate::currentFolder:
        return "the current folder";
    case Candidate::pathEntry:
        return "PATH entry 1";
    case Candidate::addedFolder:
        return "added by AddDllDirectory";
    case Candidate::setDllDirectory:
        return "SetDllDirectory's folder";
    }
    return "?";
}

inline const Candidate allCandidates[] = {Candidate::libraryFolder, Candidate::programFolder,  Candidate::system32,
                                          Candidate::windowsFolder, Candidate::currentFolder,  Candidate::pathEntry,
                                          Candidate::addedFolder,   Candidate::setDllDirectory};

inline std::string orderText(const std::vector<Candidate>& order) {
    std::string text;
    for (const Candidate candidate : order) {
        text += text.empty() ? "" : ", ";
        text += candidateText(candidate);
    }
    return text.empty() ? "none" : text;
}

struct SearchOrderRow {
    const char* name;
    SearchFlags flags;
    // SetDllDirectoryW names its folder for the loads.
    bool setDllDirectory;
    // For a dependency of a library loaded by its absolute path (the library's folder holds a copy).
    std::vector<Candidate> dependencyUnderWine;
    // For the copy loaded by its bare name.
    std::vector<Candidate> bareNameUnderWine;
    // The code a bare-name load fails with at once (the loader refuses it before the system), 0 when
    // it searches; the diagnosis refuses alike.
    int bareNameRefusal = 0;
    // The copies diagnoseLoad names, the same way.
    std::vector<Candidate> dependencyDiagnosed;
    std::vector<Candidate> bareNameDiagnosed;
};

inline void PrintTo(const SearchOrderRow& row, std::ostream* out) { *out << row.name; }

inline const std::vector<SearchOrderRow>& searchOrderRows() {
    using C = Candidate;
    using F = SearchFlags;
    constexpr C library = C::libraryFolder;
    constexpr C program = C::programFolder;
    constexpr C system = C::system32;
    constexpr C windows = C::windowsFolder;
    constexpr C current = C::currentFolder;
    constexpr C path = C::pathEntry;
    constexpr C added = C::addedFolder;
    constexpr C set = C::setDllDirectory;
    constexpr int invalidParameter = 87;
    // Wine's loader first, then the diagnosis: a dependency's copies, the copies by the bare name, the
    // bare name's refusal.
    static const std::vector<SearchOrderRow> rows = {
        {"Standard",
         F::standard,
         false,
         {program, system, windows, current, path},
         {program, system, windows, current, path},
         0,
         {program, system, windows, current, path},
         {program, system, windows, current, path}},
        {"StandardWithSetDllDirectory",
         F::standard,
         true,
         {program, set, system, windows, path},
         {program, set, system, windows, path},
         0,
         {program, set, system, windows, path},
         {program, set, system, windows, path}},
        {"AlteredSearchPath",
         F::alteredSearchPath,
         false,
         {library, system, windows, current, path},
         {program, system, windows, current, path},
         0,
         {library, system, windows, current, path},
         {program, system, windows, current, path}},
        {"AlteredSearchPathWithSetDllDirectory",
         F::alteredSearchPath,
         true,
         {library, set, system, windows, path},
         {program, set, system, windows, path},
         0,
         {library, set, system, windows, path},
         {program, set, system, windows, path}},
        {"DllLoadDir", F::dllLoadDir, false, {library}, {}, invalidParameter, {library}, {}},
        {"ApplicationDir", F::applicationDir, false, {program}, {program}, 0, {program}, {program}},
        {"UserDirs", F::userDirs, false, {added}, {added}, 0, {added}, {added}},
        {"UserDirsWithSetDllDirectory", F::userDirs, true, {added, set}, {added, set}, 0, {added, set}, {added, set}},
        {"System32", F::system32, false, {system}, {system}, 0, {system}, {system}},
        {"DefaultDirs",
         F::defaultDirs,
         false,
         {program, added, system},
         {program, added, system},
         0,
         {program, added, system},
         {program, added, system}},
        {"DefaultDirsWithSetDllDirectory",
         F::defaultDirs,
         true,
         {program, added, set, system},
         {program, added, set, system},
         0,
         {program, added, set, system},
         {program, added, set, system}},
        {"DllLoadDirAndDefaultDirs",
         F::dllLoadDir | F::defaultDirs,
         false,
         {library, program, added, system},
         {},
         invalidParameter,
         {library, program, added, system},
         {}},
        {"DllLoadDirAndDefaultDirsWithSetDllDirectory",
         F::dllLoadDir | F::defaultDirs,
         true,
         {library, program, added, set, system},
         {},
         invalidParameter,
         {library, program, added, set, system},
         {}},
        {"DllLoadDirAndSystem32",
         F::dllLoadDir | F::system32,
         false,
         {library, system},
         {},
         invalidParameter,
         {library, system},
         {}},
        {"DllLoadDirAndUserDirs",
         F::dllLoadDir | F::userDirs,
         false,
         {library, added},
         {},
         invalidParameter,
         {library, added},
         {}},
        {"ApplicationDirAndSystem32",
         F::applicationDir | F::system32,
         false,
         {program, system},
         {program, system},
         0,
         {program, system},
         {program, system}},
        {"ApplicationDirAndUserDirs",
         F::applicationDir | F::userDirs,
         false,
         {program, added},
         {program, added},
         0,
         {program, added},
         {program, added}},
        {"UserDirsAndSystem32",
         F::userDirs | F::system32,
         false,
         {added, system},
         {added, system},
         0,
         {added, system},
         {added, system}},
        {"EverySearchFlag",
         F::dllLoadDir | F::applicationDir | F::userDirs | F::system32 | F::defaultDirs,
         false,
         {library, program, added, system},
         {},
         invalidParameter,
         {library, program, added, system},
         {}},
    };
    return rows;
}

} // namespace storage::sharedlib::testkit
