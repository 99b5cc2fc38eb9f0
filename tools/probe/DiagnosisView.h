#pragma once

// A diagnosis through a printer: the text form shows its one line ("why: ..."); the JSON form gives
// the kind, the text, every fault (each with kind, chain, file and function; those that explain the
// load's code first), the folders searched, the search order, the system folder and the tree.

#include "Printer.h"

#include <storage/sharedlib/Inspect.h>

namespace probe {

// `loadError` is the failed load's (none before a load); `why` is where the text form's line goes.
void printDiagnosis(Printer& out, const storage::sharedlib::LoadDiagnosis& diagnosis,
                    const storage::sharedlib::ErrorCode& loadError, Line why);

} // namespace probe
