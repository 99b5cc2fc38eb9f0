#pragma once

// The library's own loaders. Each call returns a new loader with a logger of its own. A loader
// may be shared by any number of threads and libraries.

#include <storage/sharedlib/Channels.h>
#include <storage/sharedlib/DynamicLoader.h>
#include <storage/sharedlib/Export.h>
#include <storage/sharedlib/SearchFlags.h>

#include <memory>

namespace storage::sharedlib {

// The plain loader (LoadLibraryW and the system's whole search order), traced on
// dynamicLoaderImplChannel; the three behave alike.
KXSTORAGESHAREDLIB_API std::shared_ptr<DynamicLoader> defaultLoader();
KXSTORAGESHAREDLIB_API std::shared_ptr<DynamicLoader> globalVisibilityLoader();
KXSTORAGESHAREDLIB_API std::shared_ptr<DynamicLoader> localVisibilityLoader();

// A loader that never looks in the current folder or on PATH, where a planted DLL could wait.
// An absolute path is loaded with LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS
// (dependencies from the library's folder, the program's, System32 and AddDllDirectory folders),
// a bare file name with LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32. A relative
// path with a folder part ("plugins\x.dll", "..\x.dll", "C:x.dll", "\x.dll", slashes alike) fails with 161
// (ERROR_BAD_PATHNAME) and a message saying why, before any system call; on every system a name with a
// backslash or a colon is read as Windows reads it. Loads run with the calling thread's hard-error dialogs
// off, and its previous error mode back afterwards. Traced on restrictedSearchChannel.
KXSTORAGESHAREDLIB_API std::shared_ptr<DynamicLoader> restrictedSearchLoader();

// A loader that calls LoadLibraryExW with the caller's own flags, any combination of SearchFlags
// (SearchFlags.h), fixed for the loader's life. Before any system call a load fails with 87
// (ERROR_INVALID_PARAMETER) and a message naming the flags when they are invalid together
// (LOAD_WITH_ALTERED_SEARCH_PATH beside a LOAD_LIBRARY_SEARCH_* flag, or bits that are no search
// flag), and when dllLoadDir meets a path that is not a full one; with 161 (ERROR_BAD_PATHNAME)
// for a relative path the flags would look for from the current folder: any relative path with a
// folder part under standard or alteredSearchPath, and under any flags one that is rooted ("\x.dll"),
// on a drive without a separator ("C:x.dll") or starts with "." or "..". Other relative paths go to
// the system, which looks for them below each folder it searches; bare names are searched as the
// flags say (the standard search includes the current folder). Loads run with the calling thread's
// hard-error dialogs off, as the restricted loader's do. Traced on searchFlagsChannel.
KXSTORAGESHAREDLIB_API std::shared_ptr<DynamicLoader> searchFlagsLoader(SearchFlags flags);

} // namespace storage::sharedlib
