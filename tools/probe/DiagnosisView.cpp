/*
 * Turns a LoadDiagnosis into printer calls that serve the JSON and the text form at once, each
 * field carrying which of the two it appears in. printDiagnosis opens one object and calls the
 * parts in turn with `lines` false, leaving the text form its why-line; a caller that wants the
 * parts as lines calls them itself. Scope objects open a record, list or object and close it at
 * the end of their block, so the nesting of blocks is the nesting of the document. The tree is
 * written whole and in order, because faults and nodes refer to each other by position in it.
 */
#include "DiagnosisView.h"

#include "Quote.h"

#include <string>

namespace probe {

namespace sl = storage::sharedlib;

// These words are the values of the JSON's "kind", for the diagnosis and for each fault, so
// renaming one changes what readers of the document match on. The switch has no default; a value
// outside the listed enumerators falls through to "unknown".
std::string_view kindName(sl::LoadDiagnosis::Kind kind) {
    using Kind = sl::LoadDiagnosis::Kind;
    switch (kind) {
    case Kind::nothingFound:
        return "nothingFound";
    case Kind::fileMissing:
        return "fileMissing";
    case Kind::dependencyMissing:
        return "dependencyMissing";
    case Kind::functionMissing:
        return "functionMissing";
    case Kind::wrongMachine:
        return "wrongMachine";
    case Kind::notPeImage:
        return "notPeImage";
    case Kind::malformedImage:
        return "malformedImage";
    case Kind::limitReached:
        return "limitReached";
    }
    return "unknown";
}

namespace {

std::string_view foundName(sl::DependencyNode::Found found) {
    using Found = sl::DependencyNode::Found;
    switch (found) {
    case Found::file:
        return "file";
    case Found::loaded:
        return "loaded";
    case Found::apiSet:
        return "apiSet";
    case Found::missing:
        return "missing";
    case Found::notChecked:
        return "notChecked";
    }
    return "unknown";
}

std::string_view lookedInName(sl::LoadDiagnosis::Fault::LookedIn lookedIn) {
    using LookedIn = sl::LoadDiagnosis::Fault::LookedIn;
    switch (lookedIn) {
    case LookedIn::itsPath:
        return "itsPath";
    case LookedIn::folders:
        return "folders";
    case LookedIn::apiSetSchema:
        return "apiSetSchema";
    }
    return "unknown";
}

std::string_view systemFolderFromName(sl::LoadDiagnosis::SystemFolderFrom from) {
    using From = sl::LoadDiagnosis::SystemFolderFrom;
    switch (from) {
    case From::system:
        return "system";
    case From::caller:
        return "caller";
    case From::wine:
        return "wine";
    case From::none:
        return "none";
    }
    return "unknown";
}

// Leaves the member out of the JSON when there is nothing to say, so a reader must take "file",
// "detail" and the like as optional rather than expect an empty string.
void textUnlessEmpty(Printer& out, std::string_view key, const std::string& value) {
    if (!value.empty()) {
        out.text(jsonOnly(key), value);
    }
}

std::string_view reasonName(sl::SearchedFolder::Reason reason) {
    using Reason = sl::SearchedFolder::Reason;
    switch (reason) {
    case Reason::unstated:
        return "unstated";
    case Reason::libraryFolder:
        return "libraryFolder";
    case Reason::programFolder:
        return "programFolder";
    case Reason::system32:
        return "system32";
    case Reason::systemFolder:
        return "systemFolder";
    case Reason::windowsFolder:
        return "windowsFolder";
    case Reason::currentFolder:
        return "currentFolder";
    case Reason::pathEntry:
        return "pathEntry";
    case Reason::addedFolder:
        return "addedFolder";
    case Reason::otherAddedFolders:
        return "otherAddedFolders";
    case Reason::dllDirectory:
        return "dllDirectory";
    case Reason::apiSetSchema:
        return "apiSetSchema";
    }
    return "unknown";
}

// A place of a search: its folder (none for the places no call lists), why it is searched, and
// whether it is there.
void printPlace(Printer& out, const sl::SearchedFolder& place) {
    // A place without a folder gets neither "folder" nor "exists"; its reason is then what
    // identifies it.
    if (!place.folder.empty()) {
        out.path(jsonOnly("folder"), place.folder);
    }
    out.message(jsonOnly("reason"), reasonName(place.reason));
    if (const std::string why = place.reasonText(); !why.empty()) {
        out.message(jsonOnly("reasonText"), why);
    }
    // The entry's number has a meaning for a place that came from PATH, so other reasons do not
    // carry the member.
    if (place.reason == sl::SearchedFolder::Reason::pathEntry) {
        out.number(jsonOnly("pathEntry"), place.pathEntry);
    }
    if (!place.folder.empty()) {
        out.flag(jsonOnly("exists"), place.exists);
    }
}

// A missing DLL's copies in folders the rules do not search, each with which rules would find it;
// on a line of the tree, "there in FILE (WHERE)" for each, or "rightly not loaded from" a planted one.
void printFoundElsewhere(Printer& out, const std::vector<sl::FoundElsewhere>& copies, bool shown) {
    {
        // The list is closed before any of the text form's words are written, and it is written
        // for an empty `copies` too, as an empty list.
        const ListScope list(out, "foundElsewhere", Shown::jsonOnly);
        for (const sl::FoundElsewhere& copy : copies) {
            const RecordScope entry(out);
            out.path(jsonOnly("file"), copy.file);
            {
                const ObjectScope where(out, "where");
                printPlace(out, copy.where);
            }
            out.flag(jsonOnly("plainRulesFindIt"), copy.plainRulesFindIt);
            out.flag(jsonOnly("restrictedRulesFindIt"), copy.restrictedRulesFindIt);
            out.flag(jsonOnly("planted"), copy.planted);
        }
    }
    // `shown` governs the text form alone; the JSON above has the copies either way.
    if (!shown) {
        return;
    }
    for (const sl::FoundElsewhere& copy : copies) {
        out.path(attached(textOnly(copy.planted ? ", rightly not loaded from " : ", there in ")), copy.file);
        out.message(textOnly("(", ")"), copy.where.reasonText());
    }
}

// A field the text form shows only when `shown`.
Field shownIf(Field field, bool shown) {
    // Can take a field out of the text form but not put one in: a jsonOnly field stays out of it
    // even when `shown` is true. The JSON side is left as it was.
    field.inText = field.inText && shown;
    return field;
}

} // namespace

void printFaults(Printer& out, const sl::LoadDiagnosis& diagnosis, const sl::ErrorCode& loadError, bool lines) {
    // The count is text only, as a JSON reader has the list's length. With no faults there is no
    // "faults: 0" line.
    if (lines && !diagnosis.faults.empty()) {
        const RecordScope count(out);
        out.number(textOnly("faults: "), diagnosis.faults.size());
    }
    const ListScope faults(out, "faults", lines ? Shown::always : Shown::jsonOnly);
    // faultOrder gives positions in diagnosis.faults, not faults. The same `index` must therefore
    // go to faultBrief below; the position in the printed list would pick another fault when the
    // order differs.
    for (const std::size_t index : diagnosis.faultOrder(loadError.value())) {
        const sl::LoadDiagnosis::Fault& fault = diagnosis.faults[index];
        const RecordScope record(out);
        out.message(jsonOnly("kind"), kindName(fault.kind));
        out.message(shownIf(Field("brief", "  "), lines), diagnosis.faultBrief(index));
        // Before a load there is no error to explain, and the test of loadError first makes this
        // false for every fault.
        out.flag(jsonOnly("explainsCode"), loadError && fault.explains(loadError.value()));
        {
            const ListScope chain(out, "chain", Shown::jsonOnly);
            for (const std::string& name : fault.chain) {
                // The key is empty because the names are bare elements of a list, where the JSON
                // printer writes no key.
                out.fileText(jsonOnly({}), name);
            }
        }
        textUnlessEmpty(out, "file", fault.file);
        if (!fault.function.empty()) {
            out.fileText(jsonOnly("function"), fault.function);
        }
        textUnlessEmpty(out, "fileMachine", fault.fileMachine);
        textUnlessEmpty(out, "detail", fault.detail);
        // Where a file was looked for matters for the two kinds that mean "not there"; the other
        // kinds omit the member.
        if (fault.kind == sl::LoadDiagnosis::Kind::fileMissing ||
            fault.kind == sl::LoadDiagnosis::Kind::dependencyMissing) {
            out.message(jsonOnly("lookedIn"), lookedInName(fault.lookedIn));
        }
        if (fault.kind == sl::LoadDiagnosis::Kind::fileMissing ||
            fault.kind == sl::LoadDiagnosis::Kind::dependencyMissing) {
            // Passes false to keep the copies out of the text form here; printTree puts them on
            // the missing node's own line.
            printFoundElsewhere(out, fault.foundElsewhere, false);
        }
        out.flag(jsonOnly("unreadable"), fault.unreadable);
        // A node position at or past the end of the tree means the fault has no node to point to,
        // and the member is left out. One in range is the position in the JSON's "tree" list,
        // which holds each node in the same order.
        if (fault.node < diagnosis.tree.size()) {
            out.number(jsonOnly("node"), fault.node);
        }
    }
}

namespace {

std::string_view systemFolderWords(sl::LoadDiagnosis::SystemFolderFrom from) {
    using From = sl::LoadDiagnosis::SystemFolderFrom;
    switch (from) {
    case From::wine:
        return "system DLLs: looked for in Wine's 64-bit PE folder";
    case From::caller:
        return "system DLLs: looked for in";
    // No words for these two: printSystemFolder writes its own sentence for `none`, and says
    // nothing in the text form for `system`.
    case From::none:
    case From::system:
        break;
    }
    return {};
}

// The words of a node's line after its name, for what was found.
std::string_view foundWords(sl::DependencyNode::Found found) {
    using Found = sl::DependencyNode::Found;
    switch (found) {
    case Found::missing:
        return "missing";
    case Found::notChecked:
        return "not checked (a DLL of the system's own)";
    case Found::apiSet:
        return "API set, resolved by the system";
    // A plain file needs no words, as its path follows the name. A loaded DLL gets "already
    // loaded" from printTree, which can tell a first meeting from a repeated one.
    case Found::loaded:
    case Found::file:
        break;
    }
    return {};
}

// Writes a position in the tree, or leaves the member out for noNode, so that the marker value
// does not reach a reader as if it were a position.
void index(Printer& out, std::string_view key, std::size_t node) {
    if (node != noNode) {
        out.number(jsonOnly(key), node);
    }
}

} // namespace

// Goes through the tree once, writing every node to the JSON and the selected ones as text lines.
// `selection` must have been made from this same diagnosis, since its lists are read with the
// tree's own positions and no bounds check.
void printTree(Printer& out, const sl::LoadDiagnosis& diagnosis, const TreeSelection& selection, bool lines) {
    const std::vector<sl::DependencyNode>& tree = diagnosis.tree;
    const ListScope nodes(out, "tree", lines ? Shown::always : Shown::jsonOnly);
    std::string indent;
    std::string lacks;
    for (std::size_t i = 0; i < tree.size(); ++i) {
        const sl::DependencyNode& node = tree[i];
        const bool shown = lines && selection.shown[i];
        // Two spaces a level: depth 3 gives six, depth 0 none. The string is the prefix of the
        // name field, and is refilled for each node.
        indent.assign(std::size_t{2} * node.depth, ' ');
        const RecordScope record(out);
        out.number(jsonOnly("depth"), node.depth);
        index(out, "parent", selection.parent[i]);
        out.fileText(shownIf(Field("name", indent), shown), node.name);
        out.message(jsonOnly("found"), foundName(node.found));
        if (const std::string_view words = foundWords(node.found); !words.empty()) {
            out.absent(shownIf(textOnly(words), shown));
        }
        if (!node.file.empty()) {
            // A repeated node's line says "(see above)" instead of giving the path again; the JSON
            // still has the path.
            out.path(shownIf(Field("file"), shown && !node.repeated), node.file);
        }
        out.flag(shownIf(Field("repeated", "(see above)"), shown), node.repeated);
        index(out, "firstMet", selection.firstMet[i]);
        // Said at the first meeting only, as the later ones already point back to that line.
        if (node.found == sl::DependencyNode::Found::loaded && !node.repeated) {
            out.absent(shownIf(textOnly("already loaded"), shown));
        }
        out.flag(jsonOnly("alreadyLoaded"), selection.alreadyLoaded[i]);
        // Tells a JSON reader which nodes the text form would show. Without lines there is no such
        // choice, so the member is absent from printDiagnosis's document.
        if (lines) {
            out.flag(jsonOnly("shown"), selection.shown[i]);
        }
        out.flag(jsonOnly("hasEntryPoint"), node.hasEntryPoint);
        if (!node.problem.empty()) {
            out.message(shownIf(Field("problem", "cannot be loaded: "), shown), node.problem);
        }
        {
            const ListScope lacking(out, "lacking", Shown::jsonOnly);
            for (const std::string& function : node.lacking) {
                const RecordScope entry(out);
                out.fileText(jsonOnly("function"), function);
            }
        }
        // The text form gets the names as one quoted, comma-separated run on the node's line, in
        // place of the list above. `lacks` is shared by all nodes, so it must be cleared first or
        // one node would show the names of another before it.
        if (shown && !node.lacking.empty()) {
            lacks.clear();
            for (const std::string& function : node.lacking) {
                // The separator goes before each name but the first, found by the string still
                // being empty: one name gives no comma, three give two.
                lacks += lacks.empty() ? "" : ", ";
                appendQuoted(lacks, function);
            }
            out.message(textOnly("lacks "), lacks);
        }
        {
            const ListScope passedOver(out, "passedOver", Shown::jsonOnly);
            for (const sl::PassedOverCopy& copy : node.passedOver) {
                const RecordScope entry(out);
                out.path(jsonOnly("file"), copy.file);
                out.message(jsonOnly("why"), copy.why);
            }
        }
        // Second pass over the same copies for the text form, once the JSON list is closed. The
        // fields are textOnly, so nothing is given twice in the JSON.
        for (const sl::PassedOverCopy& copy : node.passedOver) {
            out.path(shownIf(attached(textOnly(", passed over ")), shown), copy.file);
            out.message(shownIf(textOnly(), shown), copy.why);
        }
        printFoundElsewhere(out, node.foundElsewhere, shown);
        const ListScope assemblies(out, "assemblies", Shown::jsonOnly);
        for (const std::string& assembly : node.assemblies) {
            const RecordScope entry(out);
            out.fileText(jsonOnly("assembly"), assembly);
        }
    }
}

// Writes the "systemFolder" object in every case, and a line when the folder is not this system's
// own. A tree of one node whose kind is notPeImage counts as not walked and gets no line; two
// nodes, or another kind, count as walked.
void printSystemFolder(Printer& out, const sl::LoadDiagnosis& diagnosis, bool lines) {
    using From = sl::LoadDiagnosis::SystemFolderFrom;
    // An ELF library off Windows is not walked: no system folder was asked.
    const bool walked = diagnosis.tree.size() > 1 || diagnosis.kind != sl::LoadDiagnosis::Kind::notPeImage;
    const bool shown = lines && walked && diagnosis.systemFolderFrom != From::system;
    const ObjectScope system(out, "systemFolder");
    const RecordScope line(out);
    if (diagnosis.systemFolderFrom == From::none) {
        out.absent(shownIf(textOnly("system DLLs: not checked, as no Windows system folder is known here "
                                    "(--system-dir DIR names one; Wine's is found by itself when Wine is installed)"),
                           shown));
        // Written to the JSON here as well, so "folder" is a member whichever source the folder
        // has.
        out.path(jsonOnly("folder"), diagnosis.systemFolder);
    } else {
        const bool wine = diagnosis.systemFolderFrom == From::wine;
        out.absent(shownIf(textOnly(systemFolderWords(diagnosis.systemFolderFrom)), shown));
        // The comma belongs to the Wine wording, where more of the sentence follows: "... PE
        // folder DIR, found by itself (...)". The caller's reads "looked for in DIR
        // (--system-dir)".
        out.path(shownIf(Field("folder", {}, wine ? "," : ""), shown), diagnosis.systemFolder);
        out.absent(
            shownIf(textOnly(wine ? "found by itself (--system-dir DIR names another)" : "(--system-dir)"), shown));
    }
    out.message(jsonOnly("from"), systemFolderFromName(diagnosis.systemFolderFrom));
}

// The JSON gets the search order in any case. The text form needs a first fault that was looked
// for in folders, and at least one place to list; otherwise the heading would stand over nothing.
void printSearchOrder(Printer& out, const sl::LoadDiagnosis& diagnosis, bool lines) {
    // The text form lists the places where the search went for the first DLL missing.
    const bool shown = lines && !diagnosis.faults.empty() &&
                       diagnosis.faults.front().lookedIn == sl::LoadDiagnosis::Fault::LookedIn::folders &&
                       !diagnosis.searchFolders.empty();
    if (shown) {
        const RecordScope line(out);
        // The last name of the chain is the DLL the search was for. An empty chain gives an empty
        // name, as back() must not be called on it.
        out.fileText(textOnly("searched for ", ", in order:"),
                     diagnosis.chain.empty() ? std::string_view() : std::string_view(diagnosis.chain.back()));
    }
    const ListScope list(out, "searchOrder", shown ? Shown::always : Shown::jsonOnly);
    for (std::size_t i = 0; i < diagnosis.searchFolders.size(); ++i) {
        const sl::SearchedFolder& place = diagnosis.searchFolders[i];
        const RecordScope entry(out);
        printPlace(out, place);
        if (!shown) {
            continue;
        }
        // A place with no folder is shown by the words at the same position in `searched`, or by
        // its reason when that list is shorter.
        if (place.folder.empty()) {
            out.message(textOnly("  "), i < diagnosis.searched.size() ? diagnosis.searched[i] : place.reasonText());
            continue;
        }
        out.path(textOnly("  "), place.folder);
        // The reason follows the folder, and a folder that is not there ends in ", no such
        // folder".
        out.message(textOnly({}, place.exists ? "" : ", no such folder"), place.reasonText());
    }
}

void printSearch(Printer& out, const sl::LoadDiagnosis& diagnosis) {
    out.message(jsonOnly("rules"), diagnosis.rules);
    {
        // The places the first missing DLL was looked in: the search order's, each with its reason,
        // when it was searched for in folders; else what `searched` names (the API-set schema, say).
        const ListScope list(out, "searched", Shown::jsonOnly);
        // The equal sizes are what allow searchFolders[i] below to be read with a position in
        // `searched`. If `searched` has one entry and the search order six, the two do not match
        // up and the entry's own text is written instead.
        const bool inOrder = !diagnosis.faults.empty() &&
                             diagnosis.faults.front().lookedIn == sl::LoadDiagnosis::Fault::LookedIn::folders &&
                             diagnosis.searched.size() == diagnosis.searchFolders.size();
        for (std::size_t i = 0; i < diagnosis.searched.size(); ++i) {
            const RecordScope entry(out);
            if (inOrder) {
                printPlace(out, diagnosis.searchFolders[i]);
            } else {
                out.path(jsonOnly("folder"), diagnosis.searched[i]);
            }
        }
    }
    {
        const ListScope notFollowed(out, "notFollowed", Shown::jsonOnly);
        for (const std::string& text : diagnosis.notFollowed) {
            const RecordScope entry(out);
            out.text(jsonOnly("text"), text);
        }
    }
    textUnlessEmpty(out, "processMachine", diagnosis.processMachine);
    out.number(jsonOnly("filesRead"), diagnosis.filesRead);
}

// Puts the whole diagnosis in one "diagnosis" object. `why` applies to the one record the text
// form shows; the parts after it are called with `lines` false.
void printDiagnosis(Printer& out, const sl::LoadDiagnosis& diagnosis, const sl::ErrorCode& loadError, Line why) {
    const ObjectScope object(out, "diagnosis");
    out.message(jsonOnly("kind"), kindName(diagnosis.kind));
    {
        const RecordScope line(out, why);
        out.message(Field("text", "why: "), diagnosis.text(loadError));
    }
    printFaults(out, diagnosis, loadError, false);
    printSystemFolder(out, diagnosis, false);
    printSearchOrder(out, diagnosis, false);
    printSearch(out, diagnosis);
    // A default filter is enough here: with no lines to choose, the selection serves for its
    // parent, firstMet and alreadyLoaded entries.
    printTree(out, diagnosis, selectTree(diagnosis, TreeFilter()), false);
}

} // namespace probe
