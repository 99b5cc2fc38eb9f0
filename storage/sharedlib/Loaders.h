#pragma once

// The library's own loaders. Each call returns a new loader with a logger of its own. A loader
// may be shared by any number of threads and libraries.

#include <storage/sharedlib/Channels.h>
#include <storage/sharedlib/DynamicLoader.h>
#include <storage/sharedlib/Export.h>
#include <storage/sharedlib/SearchFlags.h>
#include <storage/sharedlib/SignaturePolicy.h>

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

// A loader that loads a DLL only if its Authenticode signature verifies under `policy`, with no
// window between the check and the load: the file is opened with a share mode that forbids writing,
// renaming and deleting it, that open file is verified (WinVerifyTrust, WTD_CHOICE_FILE, revocation
// not checked, no network), it is loaded while still held, and the module the system mapped must be
// that file. Its dependencies, found as diagnoseLoad(path, LoadSearch::restricted) finds them, are
// verified and held the same way unless the policy says not to; those in the system folder, already
// loaded or API sets are the system's and are not. It loads as restrictedSearchLoader() does, and
// takes absolute paths only (161, ERROR_BAD_PATHNAME, before any system call). A refusal is the
// trust code as WinVerifyTrust gives it (TRUST_E_NOSIGNATURE 0x800B0100, TRUST_E_BAD_DIGEST
// 0x80096010, CERT_E_UNTRUSTEDROOT 0x800B0109, ...; TRUST_E_SUBJECT_NOT_TRUSTED 0x800B0004 for a
// signer the policy does not name; 577, ERROR_INVALID_IMAGE_HASH, when the module mapped is not the
// file checked), as an int of the same bits, with a message naming the file and what was wrong.
// Off Windows there is no Authenticode: every load fails with 50 (ERROR_NOT_SUPPORTED), saying so.
// Throws std::invalid_argument for a thumbprint that is not 40 hexadecimal digits. Traced on
// signedOnlyChannel.
KXSTORAGESHAREDLIB_API std::shared_ptr<DynamicLoader> signedOnlyLoader(SignaturePolicy policy = {});

// A loader that loads, looks up and unloads through `loader`, and whose failed throwing loads
// (SharedLibrary::load(path, loader)) also carry what stands in their way: the exception holds
// errinfo::Diagnosis (SharedLibraryException.h), made by diagnoseLoad under the rules `loader`
// searches by: the plain loaders' the plain rules, the restricted and signed-only loaders' the
// restricted ones, a searchFlagsLoader(flags)'s those flags'; a loader of the caller's, whose rules
// the library cannot know, gets the plain rules (LoadLibraryW's). The exception is otherwise the
// same: the system's code and message, byte for byte, and the path. A load that succeeds runs
// no diagnosis, nor does a failed error-record load (no exception carries it); a diagnosis that
// fails (its own error, memory) is left out, so the load's own failure always reaches the caller.
// The diagnosis reads files and loads nothing, so the load's trace is the loader's alone; it costs
// what diagnoseLoad costs, within its limits. As shareable as `loader`. Throws
// std::invalid_argument for an empty `loader`.
KXSTORAGESHAREDLIB_API std::shared_ptr<DynamicLoader> diagnosingLoader(std::shared_ptr<DynamicLoader> loader);

} // namespace storage::sharedlib
