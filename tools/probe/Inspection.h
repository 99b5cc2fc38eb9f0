#pragma once

// The probe's views of a file read without loading it: its exports, its imports, and (through
// the library's diagnosis) what would stand in the way of loading it.

#include "Options.h"
#include "Printer.h"

#include <storage/sharedlib/Path.h>

namespace probe {

ExitStatus printExports(Printer& out, const std::string& file);
ExitStatus printImports(Printer& out, const std::string& file);
// The tree, then the diagnosis: allFound when nothing stands in the way, else loadFailed.
ExitStatus printDependencies(const std::string& file, bool restricted);

// The "sharedlib-probe: why: ..." line after a failed load of `library`, and the diagnosis in JSON.
void explainFailure(Printer& out, const storage::sharedlib::Path& library, bool restricted);

// A path the library cannot take (`what` says why): the problem line, or the document's error.
void printInvalidPath(Printer& out, std::string_view what);

} // namespace probe
