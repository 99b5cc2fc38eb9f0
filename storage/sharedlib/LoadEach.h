#pragma once

// Runs the code of a diagnosed tree: each of its DLLs loaded in turn, in the order the system runs
// their entry points (DllMain), to name the first whose initialisation fails when a load fails with
// every import there (1114). Unlike diagnoseLoad it maps the DLLs and runs their DllMain and static
// constructors, so use it only on files you would load anyway. Each DLL stays loaded while the ones
// after it load (so each load runs one more DllMain, and binds to those before it as the real load
// would), and all are unloaded again before it returns, the last loaded first. The forms taking
// ErrorCode& write it when the trial cannot run; the others throw SharedLibraryException for the
// same record. Any thread, though the DLLs' own code may not be.

#include <storage/sharedlib/DynamicLoader.h>
#include <storage/sharedlib/ErrorCode.h>
#include <storage/sharedlib/Export.h>
#include <storage/sharedlib/Inspect.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace storage::sharedlib {

struct LoadEachResult {
    // The indexes in the diagnosis's tree of the DLLs loaded, in the order loaded; the last is the
    // one that failed, when one did.
    std::vector<std::size_t> tried;
    bool failed = false;
    // The DLL whose load failed: its name in the tree, its file (UTF-8) and what the load gave
    // (1114 when its DllMain returned FALSE).
    std::string failedName;
    std::string failedFile;
    ErrorCode failure;

    // One line: the DLL whose initialisation failed and those loaded before it, or that none did.
    KXSTORAGESHAREDLIB_API std::string text(const LoadDiagnosis& diagnosis) const;
};

// Loads the DLLs of `diagnosis.tree` that a load would initialise (LoadDiagnosis::initialisationOrder),
// then the library itself if that did not hold it, through the loader `search` names, stopping at
// the first that fails. A tree whose DLLs were looked for in another system's folder (a PE file
// checked off Windows, or against a folder the caller named) cannot run here: 50.
KXSTORAGESHAREDLIB_API LoadEachResult loadEach(const LoadDiagnosis& diagnosis, LoadSearch search, ErrorCode& error);
KXSTORAGESHAREDLIB_API LoadEachResult loadEach(const LoadDiagnosis& diagnosis, LoadSearch search);

// The same through `loader`, the one the failed load used, for rules a LoadSearch cannot name: a
// searchFlagsLoader's, or a signedOnlyLoader's, which checks each DLL before any of its code runs
// (the LoadSearch forms would run a refused DLL's code unchecked). An empty loader throws
// std::invalid_argument, as a load does.
KXSTORAGESHAREDLIB_API LoadEachResult loadEach(const LoadDiagnosis& diagnosis,
                                               const std::shared_ptr<DynamicLoader>& loader, ErrorCode& error);
KXSTORAGESHAREDLIB_API LoadEachResult loadEach(const LoadDiagnosis& diagnosis,
                                               const std::shared_ptr<DynamicLoader>& loader);

} // namespace storage::sharedlib
