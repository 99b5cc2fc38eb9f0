#pragma once

// The probe's views of a file read without loading it: its exports, its imports, and (through
// the library's diagnosis) what would stand in the way of loading it.

#include "Options.h"

#include <storage/sharedlib/ErrorCode.h>
#include <storage/sharedlib/Path.h>

namespace probe {

ExitStatus printExports(const std::string& file);
ExitStatus printImports(const std::string& file);
// The tree, then the diagnosis: allFound when nothing stands in the way, else loadFailed.
ExitStatus printDependencies(const std::string& file, bool restricted);

// The "sharedlib-probe: why: ..." line after a load of `library` failed with `loadError`.
void explainFailure(const storage::sharedlib::Path& library, bool restricted,
                    const storage::sharedlib::ErrorCode& loadError);

} // namespace probe
