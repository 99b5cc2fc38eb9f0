#pragma once

// The probe's command line: options anywhere, "--" ends them, the first operand is the
// library and the rest are symbol names; --exports, --imports and --deps take a file instead.
// --search and --dll-dir take a value and shape the load.

#include <storage/sharedlib/SearchFlags.h>

#include <string>
#include <vector>

namespace probe {

enum class ExitStatus {
    allFound = 0,
    symbolMissing = 1,
    loadFailed = 2,
    usageError = 64,
    // Standard output or standard error could not be written: nothing above can be trusted.
    outputLost = 74,
    // The reader of standard output or standard error went away (a broken pipe): the status a
    // shell shows for a program SIGPIPE ended, which is how Linux ends the probe then.
    readerGone = 141,
};

struct Options {
    bool trace = false;
    bool traceExact = false;
    bool throwing = false;
    bool verbose = false;
    bool detach = false;
    bool where = false;
    bool restricted = false;
    // One JSON document on standard output instead of lines.
    bool json = false;
    // Load through signedOnlyLoader(), the signer pinned to these thumbprints when any are given.
    bool signedOnly = false;
    std::vector<std::string> signers;
    // After a failed load, or with --deps: each DLL of the tree loaded in turn, running its code.
    bool loadEach = false;
    // --system-dir: the Windows system folder to check against; given and empty, none.
    bool systemDirGiven = false;
    std::string systemDir;
    bool help = false;
    bool version = false;
    bool hasLibrary = false;
    // --search LIST: load through searchFlagsLoader() with these flags.
    bool hasSearch = false;
    storage::sharedlib::SearchFlags search = storage::sharedlib::SearchFlags::standard;
    // --dll-dir DIR: folders added to the DLL search for the load, in the order given.
    std::vector<std::string> dllDirs;
    std::string library;
    // Files read without loading them (--exports, --imports, --deps): at most one, and no LIBRARY.
    std::string exportsFile;
    std::string importsFile;
    std::string depsFile;
    // How --deps shows the tree: with the DLLs this process has already loaded (--all), only the
    // chains to each fault (--missing), or only those to each DLL named `who` (--who NAME).
    bool allDlls = false;
    bool onlyMissing = false;
    bool hasWho = false;
    std::string who;
    std::vector<std::string> symbols;
};

// False with `problem` set when the line cannot be used.
bool parse(int argc, char** argv, Options& options, std::string& problem);

// The --help text, options listed from the same table the parser reads.
std::string usage();

} // namespace probe
