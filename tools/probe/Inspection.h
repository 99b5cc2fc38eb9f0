#pragma once

// The probe's views of a file read without loading it: its exports, its imports, and (through
// the library's diagnosis) what would stand in the way of loading it.

#include "Options.h"

#include <storage/sharedlib/Path.h>

namespace probe {

ExitStatus printExports(const std::string& file);
ExitStatus printImports(const std::string& file);
// The tree, then the diagnosis under the rules the options choose: allFound when nothing stands in
// the way, else loadFailed.
ExitStatus printDependencies(const std::string& file, const Options& options);

// The "sharedlib-probe: why: ..." line after a failed load of `library` through the options' loader.
void explainFailure(const storage::sharedlib::Path& library, const Options& options);

} // namespace probe
