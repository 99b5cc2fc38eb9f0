#pragma once

// The library's own loaders. Each call returns a new loader with a logger of its own. A loader
// may be shared by any number of threads and libraries.

#include <storage/sharedlib/Channels.h>
#include <storage/sharedlib/DynamicLoader.h>
#include <storage/sharedlib/Export.h>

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

} // namespace storage::sharedlib
