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
#include <optional>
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
    // The RVA of the entry point (a DLL's DllMain, which a load runs), 0 when there is none.
    std::uint32_t entryPoint = 0;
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
// what is wrong and at which offset), 30 when it cannot be read, 123 for a path holding a NUL.
// Bounded whatever the tables share, failing with 193 past a limit: the names the result holds total
// at most 64 MiB, each counted every time it is held (an export's name and forwarder, a dependency's
// DLL name, an imported function's name), a name at most 64 KiB; at most 2^20 exported functions,
// 2^20 export names, 2^20 imported functions and 65,536 DLLs. An empty DLL or function name, and a
// PE32+ lookup entry by name with any of bits 62 to 31 set, are malformed.
KXSTORAGESHAREDLIB_API ImageInfo inspectImage(const Path& path, ErrorCode& error);
KXSTORAGESHAREDLIB_API ImageInfo inspectImage(const Path& path);
KXSTORAGESHAREDLIB_API ImageInfo inspectImage(const Path& path, ImageTables tables, ErrorCode& error);
KXSTORAGESHAREDLIB_API ImageInfo inspectImage(const Path& path, ImageTables tables);

// Whose rules a diagnosis follows: the plain loaders' (LoadLibraryW: the program's folder, System32,
// the Windows folders, the current folder, PATH) or restrictedSearchLoader()'s (the library's own
// folder, the program's, AddDllDirectory folders and System32). DiagnoseOptions::searchFlags, and the
// diagnoseLoad overloads taking SearchFlags, follow a searchFlagsLoader()'s.
enum class LoadSearch { plain, restricted };

// One place a search goes through, in the system's order, with why it is there.
struct SearchedFolder {
    enum class Reason {
        // A folder listed without a reason: never from diagnoseLoad, which gives each place its own.
        unstated,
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
    Reason reason = Reason::unstated;
    // For pathEntry, the entry's place in PATH, from 1.
    unsigned pathEntry = 0;
    // False when no folder of that name exists (a PATH entry for a folder deleted since, say).
    bool exists = true;

    // "the program's folder", "PATH entry 3", ...; empty for unstated.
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
    // notChecked: a DLL of the system's own (kernel32.dll, user32.dll, ...) that was not looked for,
    // as no Windows system folder is known (LoadDiagnosis::systemFolderFrom is none); it is not blamed.
    enum class Found { file, loaded, apiSet, missing, notChecked };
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
    // The file has an entry point (a DLL's DllMain), which a load runs once the DLLs it imports have
    // run theirs.
    bool hasEntryPoint = false;
    // Copies for another machine the search went past before reaching `file`; when every copy found
    // is for another machine, `file` is the first and these the others. On the first node of a name.
    std::vector<PassedOverCopy> passedOver;
    // For a missing DLL: its copies in folders the rules followed do not search. On the first node
    // of a name; its fault (LoadDiagnosis::Fault::foundElsewhere) has them wherever it is met.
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

    // One thing in the way of the load: a diagnosis lists every one it meets (`faults`).
    struct Fault {
        // Where a missing DLL was looked for: only at the path its name gives, in each place of the
        // rules' order (LoadDiagnosis::searchFolders), or in the system's API-set schema.
        enum class LookedIn { itsPath, folders, apiSetSchema };

        Kind kind = Kind::nothingFound;
        // DLL names from the library given to the one at fault.
        std::vector<std::string> chain;
        // The file at fault (UTF-8), when there is one: the library itself, or the dependency that
        // lacks a function, is for another machine or cannot be read.
        std::string file;
        // functionMissing: the function or "#ordinal" lacking, with the forwarders followed.
        std::string function;
        // wrongMachine: the machine the file is for.
        std::string fileMachine;
        // malformedImage: what is wrong with the file; limitReached: the limit that ended the walk.
        std::string detail;
        // fileMissing and dependencyMissing.
        LookedIn lookedIn = LookedIn::itsPath;
        // fileMissing and dependencyMissing: the missing DLL's copies in folders these rules do not
        // search (at most 8), each with which rules would find it.
        std::vector<FoundElsewhere> foundElsewhere;
        // The file is there but cannot be opened or read (a folder, a FIFO, a device, no permission).
        bool unreadable = false;
        // The index in `tree` of the DLL at fault; tree.size() when the walk stopped before listing it.
        std::size_t node = 0;

        // Whether this fault accounts for a load that failed with `code`, as Windows and Wine give
        // it: 126 a DLL missing or one there that cannot be loaded (Wine gives 126 also for a
        // dependency of another machine or that is no PE image); 2 and 3 the file missing; 193 a
        // file of another machine, not a PE image or malformed; 127 and 182 a function lacking;
        // 317, Wine's code when a DllMain called a function it had bound to a stub, a function
        // lacking; 5 a file that cannot be read. Any other code, and 0, none.
        KXSTORAGESHAREDLIB_API bool explains(int code) const;
    };

    // Where the Windows system folder (System32) the tree was checked against comes from.
    enum class SystemFolderFrom {
        // This system's own.
        system,
        // Named by the caller (DiagnoseOptions::systemFolder).
        caller,
        // Off Windows: Wine's 64-bit PE folder, found where Wine installs it.
        wine,
        // Off Windows, with none named and no Wine found: the system's own DLLs are not checked.
        none,
    };

    // The first fault of `faults` (or limitReached, or nothingFound), and its fields below.
    Kind kind = Kind::nothingFound;
    // DLL names from the library given to the one at fault.
    std::vector<std::string> chain;
    // The file at fault (UTF-8): the library itself, or the dependency that lacks a function or is
    // for another machine.
    std::string file;
    // The function or "#ordinal" a dependency lacks.
    std::string function;
    // The places searched for the first fault's missing DLL, in the system's order, each once, at
    // its first place (UTF-8): `searchFolders`' folders, or the API-set schema; for places no call
    // lists, a text saying what they are.
    std::vector<std::string> searched;
    // For fileMissing and dependencyMissing: the first fault's foundElsewhere.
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
    // Every fault of the tree, in the order the system would meet them before any code runs: the
    // files missing or that cannot be loaded, in the order the walk met them (the order the loader
    // maps them), then the functions lacking, then the limit that ended the walk, if one did. Each is
    // counted against the walk's bound like the tree.
    std::vector<Fault> faults;
    // The rules' search order: the places a DLL named without a path is looked for in, each once, at
    // its first place, with why it is there and whether it exists; for the AddDllDirectory folders of
    // other code, where the rules search them, a place without a folder. What a fault
    // LookedIn::folders searched, and what `searched` lists for the first.
    std::vector<SearchedFolder> searchFolders;
    // The Windows system folder the tree's system DLLs were looked for in (UTF-8; empty for none),
    // and where it came from.
    std::string systemFolder;
    SystemFolderFrom systemFolderFrom = SystemFolderFrom::system;
    // The rules followed, as the text names them: "the plain rules", "the restricted rules", "these
    // search flags (LOAD_LIBRARY_SEARCH_SYSTEM32)".
    std::string rules;

    // One line for a log: what stands in the way (the first fault, where it was looked for and where
    // else it is, then "and N more: ..."), the copies passed over and what the diagnosis does not
    // follow; before a load, or where its code is not known.
    KXSTORAGESHAREDLIB_API std::string text() const;
    // The same for a load that failed with `loadError`: first the fault that explains its code
    // (Fault::explains); where none does, what the code means (1114: a DllMain returned FALSE, with
    // the DLLs whose DllMain would run, in the order the system runs them; 5, 14001, 87; any other
    // code with the system's message from `loadError`), then the faults. text() when `loadError`
    // holds no error. Bounded like text(): at most four faults named, each shortened.
    KXSTORAGESHAREDLIB_API std::string text(const ErrorCode& loadError) const;
    // The indexes of `faults` for a load that failed with `code`: those that explain it first, then
    // the rest, each group in the order of `faults`.
    KXSTORAGESHAREDLIB_API std::vector<std::size_t> faultOrder(int code) const;
    // One fault of `faults` as a line: what is in the way, the chain, and for a missing DLL where it
    // was looked for, each place with its reason, and where else it is (as text() says the first).
    KXSTORAGESHAREDLIB_API std::string faultText(std::size_t index) const;
    // The same in a few words, as "and N more" names it: what, and the chain to it, without files or
    // folders; at most 256 bytes.
    KXSTORAGESHAREDLIB_API std::string faultBrief(std::size_t index) const;
    // The indexes of `tree` whose entry point (DllMain) a load would run, in the order the system runs
    // them: each DLL after those it imports, each once, the library itself last; modules already
    // loaded (which ran theirs), API sets, and DLLs missing or not loadable left out.
    KXSTORAGESHAREDLIB_API std::vector<std::size_t> initialisationOrder() const;
};

// How diagnoseLoad looks: whose rules it follows, and which system's DLLs it checks against.
struct DiagnoseOptions {
    // The plain or the restricted loaders' rules, unless `searchFlags` is set.
    LoadSearch search = LoadSearch::plain;
    // A searchFlagsLoader(*searchFlags)'s rules instead of `search`'s.
    std::optional<SearchFlags> searchFlags;
    // A Windows system folder (System32) to check the tree against instead of this system's own:
    // for a Windows plugin checked on Linux (Wine's 64-bit PE folder,
    // /usr/lib/x86_64-linux-gnu/wine/x86_64-windows on Debian, or a copy of a Windows System32), or
    // against another Windows. Its parent stands for the Windows folder. Modules loaded here, and
    // this system's KnownDLLs and API-set schema, are then not asked.
    Path systemFolder;
    // With no folder named, where this system's own holds no kernel32.dll (off Windows), look for
    // Wine's 64-bit PE folder where Wine's packages install it, and check against it if found.
    bool findWine = true;
};

// What would stop `path` loading under the options' rules, for a load that failed or before one:
// every import is checked against its dependency's exports, without loading any of them, so nothing
// is left mapped and no code runs. Every fault is listed (`faults`), the first in the system's order
// giving `kind`; the tree lists every DLL. On Windows, modules already loaded and API-set names
// resolve as the system resolves them; everywhere, a DLL name the same load has already mapped (the
// library itself included) binds to that module by its base name, as the system binds it. Names are
// read as the loader reads them: ".dll" appended to a last part without a dot, trailing dots and
// spaces dropped, a relative path ("sub\x.dll") looked for under each search folder, an absolute one
// opened as it stands; a device path is never opened. A file met under several names (links, hard
// links) is one file. A file that is not a PE image gives notPeImage (off Windows an ELF library's
// own dependencies are then the dynamic linker's to report); a path that names no file (a folder, a
// FIFO, a device, a loop of links), or an optional header that is not the machine's (PE32 under
// x86-64), gives malformedImage. Delay-loaded DLLs are not walked: the system loads them at their
// first call, so a missing one does not fail the load. Bounded: 64 levels, 4,096 files, 16
// forwarder hops, and the text taken from the files and made for the result (each name, forwarder,
// reason, counted every time) to 1 MiB plus 16 bytes for each byte read, 64 MiB in all with the
// folders' listings. The first limit met ends the walk (the depth limit, only that branch), the tree
// ending where it stopped: it is listed last among the faults, and is the kind, limitReached, only
// where it is the one. Off Windows, a PE file's system DLLs are looked for in Wine's 64-bit PE folder
// when Wine is installed; with no Windows system folder known they are not checked
// (DependencyNode::Found::notChecked), and the text says so.
//
// The search order is read from the process as the system reads it at the time of the call: the
// folders the library's DllDirectory objects hold (folders other code added are searched too, but
// unknown, and the text says so), SetDllDirectoryW's folder (GetDllDirectoryW; in place of the
// current folder in the standard search), SafeDllSearchMode (when 0, the current folder comes
// right after the program's), the KnownDLLs list (mapped from System32 whatever the folders hold;
// a name the list gives whose file is not there is no known DLL), the current folder and PATH; a
// system folder of the caller's, or Wine's, stands for System32. Each folder is searched, and listed
// in `searchFolders`, once, at its first place in the order. A copy of the right name for another
// machine is passed over and the search goes on, as Wine's loader does; a copy that is no PE image,
// or is malformed, ends the search there. A missing DLL is also looked for in the folders the rules
// do not search (the library's folder, the program's, the current folder, PATH), and each copy found
// there named with which rules would find it. Not followed, and said in `notFollowed` where met: a
// .local redirection beside the program (Wine never follows one; Windows does with DevOverrideEnable
// set, unless the program has a manifest), and the side-by-side assemblies a DLL's manifest asks for
// (Wine loads the DLL when it cannot find one; Windows fails with 14001). Nor is
// SetDefaultDllDirectories, which no call reads back.
//
// Fails when the system cannot say where it searches, with its code; when a system folder is named
// that is not there (3) or is not a folder (267); with 123 when the path or the folder named holds a
// NUL, as the loaders refuse such a path, before anything is read; with 87 for an empty path, which
// names no file; and, under search flags, for what
// searchFlagsLoader(flags) refuses, alike and before anything is read: 87 for flags that are invalid
// together and for LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR with a path that is not a full one, 161 for a
// relative path the flags would look for from the current folder (Loaders.h); under the restricted
// rules, 161 for a relative path, as restrictedSearchLoader() refuses it.
KXSTORAGESHAREDLIB_API LoadDiagnosis diagnoseLoad(const Path& path, const DiagnoseOptions& options, ErrorCode& error);
KXSTORAGESHAREDLIB_API LoadDiagnosis diagnoseLoad(const Path& path, const DiagnoseOptions& options);
// Shorter forms: the options with only `search`, or only `searchFlags`, set.
KXSTORAGESHAREDLIB_API LoadDiagnosis diagnoseLoad(const Path& path, LoadSearch search, ErrorCode& error);
KXSTORAGESHAREDLIB_API LoadDiagnosis diagnoseLoad(const Path& path, LoadSearch search);
KXSTORAGESHAREDLIB_API LoadDiagnosis diagnoseLoad(const Path& path, SearchFlags flags, ErrorCode& error);
KXSTORAGESHAREDLIB_API LoadDiagnosis diagnoseLoad(const Path& path, SearchFlags flags);

} // namespace storage::sharedlib
