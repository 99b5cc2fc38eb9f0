#pragma once

// The one way a diagnosis follows a loader's rules, for diagnoseLoad and for any loader of the
// library's own that diagnoses its failures under the flags it loads with.

#include <storage/sharedlib/ErrorCode.h>
#include <storage/sharedlib/Inspect.h>
#include <storage/sharedlib/SearchFlags.h>

#include <string>

namespace storage::sharedlib::windows {

// The walk of the library at `accessForm` (the loaders' reading of a path) under `flags`, which must
// be valid together, what the flags refuse having been refused by the caller: of the file there, or,
// when `searched`, of the name the search resolves. `rulesName` is how the text calls the rules ("the
// restricted rules"). Fails only when the system cannot say where it searches.
LoadDiagnosis diagnoseUnder(const std::wstring& accessForm, bool searched, SearchFlags flags, std::string rulesName,
                            ErrorCode& error);

} // namespace storage::sharedlib::windows
