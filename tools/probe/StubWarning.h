#pragma once

// After a load that succeeded: the functions its tree lacks that the system bound to a stub instead
// of failing the load, each of which ends the process when called. Only Wine binds such stubs
// (Windows fails the load with 127, so there is never one to warn of); the probe knows them by
// diagnosing the library it loaded, whose faults then name each function lacking.

#include "Options.h"
#include "Printer.h"

#include <storage/sharedlib/Path.h>

namespace probe {

// A "warning: ..." line on standard error for each, or the document's `stubbed` list; nothing where
// none is lacking or the diagnosis cannot tell.
void warnOfStubs(Printer& out, const storage::sharedlib::Path& library, const Options& options);

} // namespace probe
