#pragma once

// The probe's command line: options anywhere, "--" ends them, the first operand is the
// library and the rest are symbol names; --exports, --imports and --deps take a file instead.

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
};

struct Options {
    bool trace = false;
    bool traceExact = false;
    bool throwing = false;
    bool verbose = false;
    bool detach = false;
    bool where = false;
    bool restricted = false;
    // After a failed load, or with --deps: each DLL of the tree loaded in turn, running its code.
    bool loadEach = false;
    // --system-dir: the Windows system folder to check against; given and empty, none.
    bool systemDirGiven = false;
    std::string systemDir;
    bool help = false;
    bool version = false;
    bool hasLibrary = false;
    std::string library;
    // Files read without loading them (--exports, --imports, --deps): at most one, and no LIBRARY.
    std::string exportsFile;
    std::string importsFile;
    std::string depsFile;
    std::vector<std::string> symbols;
};

// False with `problem` set when the line cannot be used.
bool parse(int argc, char** argv, Options& options, std::string& problem);

// The --help text, options listed from the same table the parser reads.
std::string usage();

} // namespace probe
