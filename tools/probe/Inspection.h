#pragma once

// The probe's views of a file read without loading it: its exports, its imports, and (through
// the library's diagnosis) what would stand in the way of loading it.

#include "Options.h"
#include "Printer.h"

#include <storage/sharedlib/ErrorCode.h>
#include <storage/sharedlib/Path.h>

namespace probe {

ExitStatus printExports(Printer& out, const std::string& file);
ExitStatus printImports(Printer& out, const std::string& file);
// The tree, then its faults and the diagnosis, under the rules the options choose: allFound when
// nothing stands in the way (and, with --load-each, every DLL of the tree initialised), else
// loadFailed.
ExitStatus printDependencies(const std::string& file, const Options& options);

// The "sharedlib-probe: why: ..." line after a load of `library` through the options' loader failed
// with `loadError`, and with --load-each, where no fault explains it, the "sharedlib-probe:
// load-each: ..." line; in JSON the diagnosis whole.
void explainFailure(Printer& out, const storage::sharedlib::Path& library, const Options& options,
                    const storage::sharedlib::ErrorCode& loadError);

// A text the probe could not use (`what` says why: a path that is not UTF-8, a bad value): the
// problem line, or the document's error.
void printRefused(Printer& out, std::string_view what);

} // namespace probe
