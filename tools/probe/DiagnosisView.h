#pragma once

// A diagnosis through a printer: the text form shows its one line ("why: ..."); the JSON form gives
// the kind, the text, every fault (each with kind, chain, file and function; those that explain the
// load's code first), the folders searched, the search order, the system folder and the tree.

#include "Printer.h"
#include "TreeSelection.h"

#include <storage/sharedlib/Inspect.h>

namespace probe {

// `loadError` is the failed load's (none before a load); `why` is where the text form's line goes.
void printDiagnosis(Printer& out, const storage::sharedlib::LoadDiagnosis& diagnosis,
                    const storage::sharedlib::ErrorCode& loadError, Line why);

// The parts --deps shows as lines too, each a member of the diagnosis object. `lines` says whether
// the text form shows them.
//
// The tree, a node a line indented by depth, those `selection` shows; each DLL's own DLLs under its
// first meeting only, a later one marked "(see above)".
void printTree(Printer& out, const storage::sharedlib::LoadDiagnosis& diagnosis, const TreeSelection& selection,
               bool lines);
// "faults: N" and a line for each, those that explain `loadError` first.
void printFaults(Printer& out, const storage::sharedlib::LoadDiagnosis& diagnosis,
                 const storage::sharedlib::ErrorCode& loadError, bool lines);
// Where the system's own DLLs were looked for, a line where that is not this system's own folder.
void printSystemFolder(Printer& out, const storage::sharedlib::LoadDiagnosis& diagnosis, bool lines);
// The search order, each place with why it is searched; in lines, those of the first DLL missing.
void printSearchOrder(Printer& out, const storage::sharedlib::LoadDiagnosis& diagnosis, bool lines);
// The rest of the diagnosis's members: the folders searched, what it does not follow, the rules,
// the process's machine and the files read.
void printSearch(Printer& out, const storage::sharedlib::LoadDiagnosis& diagnosis);
std::string_view kindName(storage::sharedlib::LoadDiagnosis::Kind kind);

} // namespace probe
