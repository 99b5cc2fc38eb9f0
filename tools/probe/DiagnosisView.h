#pragma once

// A diagnosis through a printer: the text form shows its one line ("why: ..."); the JSON form gives
// the kind, the text, the faults (each with kind, chain, file and function), the folders searched and
// the tree.

#include "Printer.h"

#include <storage/sharedlib/Inspect.h>

namespace probe {

// `why` is where the text form's line goes.
void printDiagnosis(Printer& out, const storage::sharedlib::LoadDiagnosis& diagnosis, Line why);

} // namespace probe
