#pragma once

// The probe's views of a file read without loading it: its exports, its imports, and (through
// the library's diagnosis) what would stand in the way of loading it.

#include "Options.h"
#include "Printer.h"

#include <storage/sharedlib/ErrorCode.h>
#include <storage/sharedlib/Inspect.h>
#include <storage/sharedlib/Path.h>

namespace probe {

ExitStatus printExports(Printer& out, const std::string& file);
ExitStatus printImports(Printer& out, const std::string& file);
// The diagnosis under the rules of the loader the options choose; false, with why in `refused`,
// when they cannot be used.
bool diagnose(const storage::sharedlib::Path& path, const Options& options,
              storage::sharedlib::LoadDiagnosis& diagnosis, storage::sharedlib::ErrorCode& error, std::string& refused);

// Runs the tree's code, only where nothing read from the files stands in the way, and says how it
// went; `failed` when a DLL of the tree failed to load.
std::string loadEachInTurn(const storage::sharedlib::LoadDiagnosis& diagnosis, const Options& options, bool& failed);

// The "sharedlib-probe: why: ..." line after a load of `library` through the options' loader failed
// with `loadError`, and with --load-each, where no fault explains it, the "sharedlib-probe:
// load-each: ..." line; in JSON the diagnosis whole.
void explainFailure(Printer& out, const storage::sharedlib::Path& library, const Options& options,
                    const storage::sharedlib::ErrorCode& loadError);

// A text the probe could not use (`what` says why: a path that is not UTF-8, a bad value): the
// problem line, or the document's error.
void printRefused(Printer& out, std::string_view what);

} // namespace probe
