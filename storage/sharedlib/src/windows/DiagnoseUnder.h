#pragma once

// The one way a diagnosis follows a loader's rules, for diagnoseLoad and for any loader of the
// library's own that diagnoses a load under the flags it loads with (the signed-only loader).

#include "image/SystemFolder.h"

#include <storage/sharedlib/ErrorCode.h>
#include <storage/sharedlib/Inspect.h>
#include <storage/sharedlib/SearchFlags.h>

#include <string>

namespace storage::sharedlib::windows {

// The flags restrictedSearchLoader() loads the library at `accessForm` with: an absolute path with
// its own folder and the default folders, a bare name from the program's folder and System32.
SearchFlags restrictedSearchFlags(const std::wstring& accessForm);

// The Windows system folder of the system this runs on, as a load here uses it; none where it holds
// no kernel32.dll (off Windows).
image::SystemFolderChoice thisSystemsFolder();

// The walk of the library at `accessForm` (the loaders' reading of a path) under `flags`, which must
// be valid together, what the flags refuse having been refused by the caller: of the file there, or,
// when `searched`, of the name the search resolves. `rulesName` is how the text calls the rules ("the
// restricted rules"); `system` the Windows system folder the system DLLs are looked for in, another
// system's standing for System32 and its parent for the Windows folder. Fails only when the system
// cannot say where it searches.
LoadDiagnosis diagnoseUnder(const std::wstring& accessForm, bool searched, SearchFlags flags, std::string rulesName,
                            const image::SystemFolderChoice& system, ErrorCode& error);

} // namespace storage::sharedlib::windows
