#pragma once

// --deps: the tree a load of FILE would pull in, each DLL's own DLLs under its first meeting only,
// the DLLs this process has already loaded left out unless --all, or only the chains to each fault
// (--missing) or to each DLL that imports a name (--who); then the faults and the why-line. In JSON
// one document with the whole tree, what the text form shows marked.

#include "Options.h"
#include "Printer.h"

#include <functional>
#include <string>

namespace probe {

// allFound when nothing stands in the way (and, with --load-each, every DLL of the tree initialised),
// else loadFailed; usageError for a FILE or --system-dir that is not UTF-8. `prepare` runs once the
// document has begun and before the diagnosis (adding the --dll-dir folders, say): a status other
// than allFound, after it said why, is the view's.
ExitStatus printDependencies(Printer& out, const std::string& file, const Options& options,
                             const std::function<ExitStatus(Printer&)>& prepare = {});

} // namespace probe
