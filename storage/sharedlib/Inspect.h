#pragma once

// What a library file declares (its machine, exports and imports), read from the file without
// mapping it as an image or running any of its code, safe on hostile files; and what stands in the
// way of loading it, found the same way. The forms taking ErrorCode& write it on failure; the others
// throw SharedLibraryException for the same record. Results are plain values; any thread.

#include <storage/sharedlib/ErrorCode.h>
#include <storage/sharedlib/Export.h>
#include <storage/sharedlib/Path.h>
#include <storage/sharedlib/SearchFlags.h>

#include <cstdint>
#include <string>
#include <vector>

namespace storage::sharedlib {

struct ImageExport {
    std::uint32_t ordinal = 0;
    // Empty when exported by ordinal only.
    std::string name;
    // Zero for a forwarded export.
    std::uint32_t rva = 0;
    // "OTHER.Function" or "OTHER.#12" when the export lives in another DLL; empty otherwise.
    std::string forwarder;
};

struct ImportedFunction {
    // Empty when imported by ordinal.
    std::string name;
    std::uint16_t ordinal = 0;
    std::uint16_t hint = 0;
    bool byOrdinal = false;
};

struct ImageDependency {
    std::string dllName;
    bool delayLoaded = false;
    std::vector<ImportedFunction> functions;
};

struct ImageInfo {
    // IMAGE_FILE_MACHINE_* of the file header; machineName() names it.
    std::uint16_t machine = 0;
    bool is64Bit = false;
    bool isDll = false;
    // In ordinal order; a function exported under several names appears once per name.
    std::vector<ImageExport> exports;
    // The import directory in file order, then the delay-load directory.
    std::vector<ImageDependency> dependencies;
};

// "x86", "x86-64", "ARM64", "ARM", ... or "unknown machine 0x1234".
KXSTORAGESHAREDLIB_API std::string machineName(std::uint16_t machine);

// Which tables inspectImage reads besides the headers: `imports` is the import and delay-load
// directories. A table not asked for is not parsed, so its faults do not fail the call.
enum class ImageTables { all, exports, imports };

// Fails with 2 when the file is missing, 193 when it is not a well-formed PE image (the message says
// what is wrong and at which offset), 30 when it cannot be read. Bounded whatever the tables share,
// failing with 193 past a limit: the names the result holds total at most 64 MiB, each counted every
// time it is held (an export's name and forwarder, a dependency's DLL name, an imported function's
// name), a name at most 64 KiB; at most 2^20 exported functions, 2^20 export names, 2^20 imported
// functions and 65,536 DLLs. An empty DLL or function name, and a PE32+ lookup entry by name with any
// of bits 62 to 31 set, are malformed.
KXSTORAGESHAREDLIB_API ImageInfo inspectImage(const Path& path, ErrorCode& error);
KXSTORAGESHAREDLIB_API ImageInfo inspectImage(const Path& path);
KXSTORAGESHAREDLIB_API ImageInfo inspectImage(const Path& path, ImageTables tables, ErrorCode& error);
KXSTORAGESHAREDLIB_API ImageInfo inspectImage(const Path& path, ImageTables tables);

// Whose rules a diagnosis follows: the plain loaders' (LoadLibraryW: the program's folder, System32,
// the Windows folders, the current folder, PATH) or restrictedSearchLoader()'s (the library's own
// folder, the program's, AddDllDirectory folders and System32). The diagnoseLoad overloads taking
// SearchFlags follow a searchFlagsLoader()'s.
enum class LoadSearch { plain, restricted };

// One place a search goes through, in the system's order, with why it is there.
struct SearchedFolder {
    enum class Reason {
        // "the library's folder": LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR, or the altered search.
        libraryFolder,
        // "the program's folder"
        programFolder,
        // "System32"
        system32,
        // "the 16-bit system folder": the Windows folder's System, which the standard search takes.
        systemFolder,
        // "the Windows folder"
        windowsFolder,
        // "the current folder"
        currentFolder,
        // "PATH entry N": the Nth part of PATH as written, empty parts counted.
        pathEntry,
        // "added by AddDllDirectory": a folder a DllDirectory holds.
        addedFolder,
        // Folders other code added with AddDllDirectory, which the system lists to no one: no folder.
        otherAddedFolders,
        // "SetDllDirectory's folder", as GetDllDirectoryW names it.
        dllDirectory,
        // An API-set name, which the system's schema resolves instead of any folder: no folder.
        apiSetSchema,
    };
    // UTF-8; empty for otherAddedFolders and apiSetSchema.
    std::string folder;
    Reason reason = Reason::programFolder;
    // For pathEntry, the entry's place in PATH, from 1.
    unsigned pathEntry = 0;
    // False when no folder of that name exists (a PATH entry for a folder deleted since, say).
    bool exists = true;

    // "the program's folder", "PATH entry 3", ...
    KXSTORAGESHAREDLIB_API std::string reasonText() const;
};

// A copy of the right name that the search went past, as the system does with a file for another
// machine, and went on.
struct PassedOverCopy {
    // UTF-8.
    std::string file;
    // "for x86"
    std::string why;
};

// A DLL missing under the rules followed, yet there in a folder those rules do not search.
struct FoundElsewhere {
    // The copy (UTF-8), and its folder as a search would list it, with its reason.
    std::string file;
    SearchedFolder where;
    // Whether the plain rules and the restricted rules would find it there.
    bool plainRulesFindIt = false;
    bool restrictedRulesFindIt = false;
    // In the current folder or on PATH, where anyone who can write there can plant a DLL: a copy
    // rules without those folders rightly do not load, never a fix to suggest.
    bool planted = false;
};

// One DLL of the tree a load would pull in, in the order the walk met it.
struct DependencyNode {
    enum class Found { file, loaded, apiSet, missing };
    unsigned depth = 0;
    std::string name;
    Found found = Found::file;
    // The file it resolves to (UTF-8), when one was found.
    std::string file;
    // Already met higher up the tree, under this name or another of the same file (a link, a hard
    // link, the library's own base name): its own dependencies are listed there.
    bool repeated = false;
    // Functions ("name" or "#ordinal") its importer takes that it lacks, forwarders followed.
    std::vector<std::string> lacking;
    // Why the file cannot be loaded when it is there: another machine, not a PE image, malformed.
    std::string problem;
    // Copies for another machine the search went past before reaching `file`; when every copy found
    // is for another machine, `file` is the first and these the others.
    std::vector<PassedOverCopy> passedOver;
    // For a missing DLL: its copies in folders the rules followed do not search.
    std::vector<FoundElsewhere> foundElsewhere;
    // The side-by-side assemblies its manifest (resource 2) asks for ("Name 1.0.0.0 amd64"), which
    // the system supplies through an activation context the diagnosis does not model.
    std::vector<std::string> assemblies;
};

struct LoadDiagnosis {
    enum class Kind {
        nothingFound,
        fileMissing,
        dependencyMissing,
        functionMissing,
        wrongMachine,
        notPeImage,
        malformedImage,
        limitReached,
    };
    Kind kind = Kind::nothingFound;
    // DLL names from the library given to the one at fault.
    std::vector<std::string> chain;
    // The file at fault (UTF-8): the library itself, or the dependency that lacks a function or is
    // for another machine.
    std::string file;
    // The function or "#ordinal" a dependency lacks.
    std::string function;
    // The folders searched for a missing DLL in the system's order, each once, at its first place
    // (UTF-8); for places no call lists, a text saying what they are.
    std::vector<std::string> searched;
    // The same places, one for each of `searched` and in its order: why each is searched, and
    // whether it exists.
    std::vector<SearchedFolder> searchedFolders;
    // For fileMissing and dependencyMissing: the missing DLL's copies in folders these rules do not
    // search, as on its node.
    std::vector<FoundElsewhere> foundElsewhere;
    // What could change the answer that the diagnosis does not follow (the program's .local
    // redirection, side-by-side assemblies a DLL's manifest asks for), a text each.
    std::vector<std::string> notFollowed;
    std::string fileMachine;
    std::string processMachine;
    // For malformedImage, the reader's text, what the path names when it is no file ("not a regular
    // file: a directory", "a loop of symbolic links"), or the machine and optional header that
    // disagree; for limitReached, the limit.
    std::string detail;
    std::size_t filesRead = 0;
    std::vector<DependencyNode> tree;
    // The rules followed, as the text names them: "the plain rules", "the restricted rules", "these
    // search flags (LOAD_LIBRARY_SEARCH_SYSTEM32)".
    std::string rules;

    // One line for a log: what stands in the way, and where it was looked for.
    KXSTORAGESHAREDLIB_API std::string text() const;
};

// What would stop `path` loading under `search`'s rules, for a load that failed or before one: every
// import is checked against its dependency's exports, without loading any of them, so nothing is left
// mapped and no code runs. The first fault met is the kind; the tree lists every DLL and fault. On
// Windows, modules already loaded and API-set names resolve as the system resolves them; everywhere,
// a DLL name the same load has already mapped (the library itself included) binds to that module by
// its base name, as the system binds it. Names are read as the loader reads them: ".dll" appended
// to a last part without a dot, trailing dots and spaces dropped, a relative path ("sub\x.dll")
// looked for under each search folder, an absolute one opened as it stands; a device path is never
// opened. A file met under several names (links, hard links) is one file. A file that is not a PE
// image gives notPeImage (off Windows an ELF library's own dependencies are then the dynamic
// linker's to report); a path that names no file (a folder, a FIFO, a device, a loop of links), or
// an optional header that is not the machine's (PE32 under x86-64), gives malformedImage.
// Delay-loaded DLLs are not walked: the system loads them at their first call, so a missing one does
// not fail the load. Bounded: 64 levels, 4,096 files, 16 forwarder hops, and the text taken from the
// files and made for the result (each name, forwarder, reason, counted every time) to 1 MiB plus
// 16 bytes for each byte read, 64 MiB in all with the folders' listings. The first limit met ends
// the walk: limitReached, unless a fault came first, which stands, the tree ending where the walk
// stopped. Fails only when the system cannot say where it searches, with its code.
//
// The search order is read from the process as the system reads it at the time of the call: the
// folders the library's DllDirectory objects hold (folders other code added are searched too, but
// unknown, and the text says so), SetDllDirectoryW's folder (GetDllDirectoryW; in place of the
// current folder in the standard search), SafeDllSearchMode (when 0, the current folder comes
// right after the program's), the KnownDLLs list (mapped from System32 whatever the folders hold;
// a name the list gives whose file is not there is no known DLL), the current folder and PATH.
// Each folder is searched, and listed in `searched`, once, at its first place in the order. A copy
// of the right name for another machine is passed over and the search goes on, as Wine's loader
// does; a copy that is no PE image, or is malformed, ends the search there. A missing DLL is also
// looked for in the folders the rules do not search (the library's folder, the program's, the
// current folder, PATH), and each copy found there named with which rules would find it. Not
// followed, and said in `notFollowed` where met: a .local redirection beside the program (Wine never
// follows one; Windows does with DevOverrideEnable set, unless the program has a manifest), and the
// side-by-side assemblies a DLL's manifest asks for (Wine loads the DLL when it cannot find one;
// Windows fails with 14001). Nor is SetDefaultDllDirectories, which no call reads back.
KXSTORAGESHAREDLIB_API LoadDiagnosis diagnoseLoad(const Path& path, LoadSearch search, ErrorCode& error);
KXSTORAGESHAREDLIB_API LoadDiagnosis diagnoseLoad(const Path& path, LoadSearch search);

// The same under a searchFlagsLoader(flags)'s rules. Refuses what that loader refuses, alike and
// before anything is read: 87 for flags that are invalid together and for LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR
// with a path that is not a full one, 161 for a relative path the flags would look for from the
// current folder (Loaders.h).
KXSTORAGESHAREDLIB_API LoadDiagnosis diagnoseLoad(const Path& path, SearchFlags flags, ErrorCode& error);
KXSTORAGESHAREDLIB_API LoadDiagnosis diagnoseLoad(const Path& path, SearchFlags flags);

} // namespace storage::sharedlib
