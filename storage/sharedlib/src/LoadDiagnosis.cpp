#include <storage/sharedlib/Inspect.h>

#include "image/PathText.h"
#include "image/SearchOrder.h"

#include <algorithm>
#include <unordered_set>

namespace storage::sharedlib {

namespace {

using Kind = LoadDiagnosis::Kind;
using Fault = LoadDiagnosis::Fault;
using Reason = SearchedFolder::Reason;

// What a line names besides its first fault, and how long each of those is at most: a tree of
// thousands of faults still gives one line of a few kilobytes.
constexpr std::size_t moreNamed = 3;
constexpr std::size_t briefLongest = 256;
constexpr std::size_t namesListed = 8;
// At most this many copies passed over, or found elsewhere, are named in one text.
constexpr std::size_t namedCopies = 4;

std::string joined(const std::vector<std::string>& parts, const char* separator) {
    std::string out;
    for (const std::string& part : parts) {
        if (!out.empty()) {
            out += separator;
        }
        out += part;
    }
    return out;
}

std::string lastOf(const std::vector<std::string>& chain) { return chain.empty() ? std::string() : chain.back(); }

std::string importerOf(const std::vector<std::string>& chain) {
    return chain.size() > 1 ? chain[chain.size() - 2] : std::string("its importer");
}

// Names, each once, the first few in full: "a.dll, b.dll and 3 more".
std::string someNames(const std::vector<std::string>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size() && i < namesListed; ++i) {
        out += (i == 0 ? "" : ", ") + image::shortened(names[i], briefLongest);
    }
    if (names.size() > namesListed) {
        out += " and " + std::to_string(names.size() - namesListed) + " more";
    }
    return out;
}

// One place of a list searched, with why it is searched where the order says so:
// "C:\app (the program's folder)", "C:\gone (PATH entry 2, no such folder)".
std::string placeWithReason(const std::string& text, const SearchedFolder* place) {
    if (place == nullptr || place->folder.empty() || place->reason == Reason::unstated) {
        return text;
    }
    return text + " (" + place->reasonText() + (place->exists ? "" : ", no such folder") + ")";
}

// "; searched: ..." for the places of the rules' order.
std::string orderText(const std::vector<SearchedFolder>& order) {
    if (order.empty()) {
        return std::string();
    }
    std::string text = "; searched: ";
    for (std::size_t i = 0; i < order.size(); ++i) {
        text += (i == 0 ? "" : "; ") + placeWithReason(image::placeText(order[i]), &order[i]);
    }
    return text;
}

// "; searched: ..." for places given as texts (`searched`, which a caller may have set by hand), each
// with its reason where it is the order's place at that index.
std::string placesText(const std::vector<std::string>& places, const std::vector<SearchedFolder>& order) {
    if (places.empty()) {
        return std::string();
    }
    std::string text = "; searched: ";
    for (std::size_t i = 0; i < places.size(); ++i) {
        const bool ordered = i < order.size() && image::placeText(order[i]) == places[i];
        text += (i == 0 ? "" : "; ") + placeWithReason(places[i], ordered ? &order[i] : nullptr);
    }
    return text;
}

std::string loadersThatFind(const FoundElsewhere& copy) {
    if (copy.plainRulesFindIt && copy.restrictedRulesFindIt) {
        return "the plain and the restricted loaders";
    }
    return copy.restrictedRulesFindIt ? "the restricted loader" : "the plain loader";
}

// Where the missing DLL is after all: a fix to name, or, in a folder anyone may write to, a copy
// that is rightly not loaded, never suggested as the fix.
std::string elsewhereText(const LoadDiagnosis& d, const std::vector<std::string>& chain,
                          const std::vector<FoundElsewhere>& copies) {
    std::string text;
    const std::string dll = chain.empty() ? std::string("it") : chain.back();
    const std::string library = d.tree.empty() ? std::string("the library") : d.tree.front().name;
    for (std::size_t i = 0; i < copies.size() && i < namedCopies; ++i) {
        const FoundElsewhere& copy = copies[i];
        std::string where;
        switch (copy.where.reason) {
        case Reason::libraryFolder:
            where = "beside " + library;
            break;
        case Reason::currentFolder:
            where = "in the current folder (" + copy.file + ")";
            break;
        default:
            where = "in " + copy.where.reasonText() + " (" + copy.file + ")";
            break;
        }
        if (copy.planted) {
            text.append("; the copy ").append(where).append(" is rightly not loaded: ").append(d.rules);
            text.append(" leave that folder out, as anyone who can write there can plant a DLL");
        } else {
            text.append("; ").append(dll).append(" is ").append(where).append(", which ").append(d.rules);
            text.append(" do not search; ").append(loadersThatFind(copy)).append(" would find it");
        }
    }
    return text;
}

// Copies the search went past, and what the diagnosis leaves to the system: said of the whole tree.
std::string searchNotes(const LoadDiagnosis& d) {
    std::string text;
    std::size_t named = 0;
    for (const DependencyNode& node : d.tree) {
        for (const PassedOverCopy& copy : node.passedOver) {
            if (named++ < namedCopies) {
                text += "; " + copy.file + " is " + copy.why + ", passed over";
            }
        }
    }
    if (named > namedCopies) {
        text += "; " + std::to_string(named - namedCopies) + " more copies passed over";
    }
    if (!d.notFollowed.empty()) {
        text += "; not followed: " + joined(d.notFollowed, "; ");
    }
    return text;
}

// The line of one fault, as text() has always said the first one; `places` is where a missing DLL
// was looked for ("; searched: ...").
std::string faultLine(const LoadDiagnosis& diagnosis, const Fault& fault, const std::string& places, bool first) {
    const std::string path = joined(fault.chain, " -> ");
    const std::string last = lastOf(fault.chain);
    switch (fault.kind) {
    case Kind::fileMissing:
        return (fault.file.empty() ? last : fault.file) + " does not exist" + places +
               elsewhereText(diagnosis, fault.chain, fault.foundElsewhere);
    case Kind::dependencyMissing:
        return last + " is missing: " + path + places + elsewhereText(diagnosis, fault.chain, fault.foundElsewhere);
    case Kind::functionMissing:
        return last + " (" + fault.file + ") lacks " + fault.function + ", which " + importerOf(fault.chain) +
               " imports: " + path;
    case Kind::wrongMachine:
        return last + " (" + fault.file + ") is for " + fault.fileMachine + ", this process for " +
               diagnosis.processMachine + ": " + path;
    case Kind::notPeImage:
        // Off Windows that is every ELF library: what the dynamic linker missed is in its own message.
        return fault.chain.size() > 1 ? fault.file + " is not a PE image: " + path
                                      : fault.file + " is not a PE image, so its dependencies are not checked here";
    case Kind::malformedImage:
        return fault.file + " cannot be loaded: " + fault.detail + ": " + path;
    case Kind::limitReached:
        return "stopped after " + std::to_string(diagnosis.filesRead) + " files at " + path +
               (fault.detail.empty() ? std::string() : " (" + fault.detail + ")") +
               (first ? ", with nothing found in the way so far" : "");
    case Kind::nothingFound:
        break;
    }
    return std::string();
}

// A fault after the first, in a few words: what, and the chain to it; no paths or folders.
std::string brief(const Fault& fault) {
    const std::string last = lastOf(fault.chain);
    const std::string detail = fault.detail.empty() ? std::string() : " (" + fault.detail + ")";
    std::string what = last;
    switch (fault.kind) {
    case Kind::fileMissing:
        return image::shortened((fault.file.empty() ? last : fault.file) + " does not exist", briefLongest);
    case Kind::limitReached:
        return image::shortened("the walk stopped at " + last + detail, briefLongest);
    case Kind::dependencyMissing:
        what += " is missing";
        break;
    case Kind::functionMissing:
        what += " lacks " + fault.function;
        break;
    case Kind::wrongMachine:
        what += " is for " + fault.fileMachine;
        break;
    case Kind::notPeImage:
        what += " is not a PE image";
        break;
    case Kind::malformedImage:
        what += " cannot be loaded: " + fault.detail;
        break;
    case Kind::nothingFound:
        break;
    }
    return image::shortened(what + " (" + joined(fault.chain, " -> ") + ")", briefLongest);
}

// "; and N more: ..." for the faults of `order` after its first.
std::string moreFaults(const std::vector<Fault>& faults, const std::vector<std::size_t>& order, std::size_t from,
                       const char* lead) {
    if (order.size() <= from) {
        return std::string();
    }
    std::string out = std::string("; ") + lead + std::to_string(order.size() - from) + " more: ";
    for (std::size_t i = from; i < order.size() && i < from + moreNamed; ++i) {
        out += (i == from ? "" : ", ") + brief(faults[order[i]]);
    }
    if (order.size() > from + moreNamed) {
        out += ", ...";
    }
    return out;
}

// The system's own DLLs that were not looked for, and why: said wherever they are in the tree.
std::string uncheckedNote(const LoadDiagnosis& diagnosis) {
    std::vector<std::string> names;
    std::unordered_set<std::string> seen;
    for (const DependencyNode& node : diagnosis.tree) {
        if (node.found == DependencyNode::Found::notChecked && seen.insert(image::foldedAscii(node.name)).second) {
            names.push_back(node.name);
        }
    }
    if (names.empty()) {
        return std::string();
    }
    return "; not checked: " + someNames(names) +
           ", DLLs of the system's own, as no Windows system folder was named or found here";
}

// What is said of the whole tree after its faults.
std::string treeNotes(const LoadDiagnosis& diagnosis) { return uncheckedNote(diagnosis) + searchNotes(diagnosis); }

std::string nothingInTheWay(const LoadDiagnosis& diagnosis) {
    return "nothing found in the way of loading " +
           (diagnosis.tree.empty() ? std::string("it") : diagnosis.tree.front().name) + ": " +
           std::to_string(diagnosis.filesRead) + " files read, every import found";
}

// What a code the faults do not explain says of the load.
std::string meaningOf(const LoadDiagnosis& diagnosis, const ErrorCode& loadError) {
    const std::string code = std::to_string(loadError.value());
    switch (loadError.value()) {
    case 1114: {
        std::vector<std::string> order;
        for (const std::size_t node : diagnosis.initialisationOrder()) {
            order.push_back(diagnosis.tree[node].name);
        }
        return code + ", an initialisation routine failed: a DllMain returned FALSE" +
               (order.empty() ? std::string()
                              : "; these run theirs, in this order, the system stopping at the first that fails: " +
                                    someNames(order));
    }
    case 5:
        return code + ", access denied: the system could not open or map a file of the tree, though each one "
                      "could be read here (on Windows, a file or folder this user may not execute, or a file "
                      "another process holds locked)";
    case 14001:
        return code + ", the side-by-side configuration is incorrect: a manifest in the library or a DLL it "
                      "imports names an assembly this system does not have (sxstrace or the Application event log "
                      "names it)";
    case 87:
        return code + ", the parameter is incorrect: the system refused the load's flags or its path (the "
                      "restricted loader's search flags need Windows 8, or Windows 7 with update KB2533623)";
    default:
        break;
    }
    return loadError.message().empty() ? code : code + ": " + loadError.message();
}

} // namespace

std::string SearchedFolder::reasonText() const {
    switch (reason) {
    case Reason::unstated:
        break;
    case Reason::libraryFolder:
        return "the library's folder";
    case Reason::programFolder:
        return "the program's folder";
    case Reason::system32:
        return "System32";
    case Reason::systemFolder:
        return "the 16-bit system folder";
    case Reason::windowsFolder:
        return "the Windows folder";
    case Reason::currentFolder:
        return "the current folder";
    case Reason::pathEntry:
        return "PATH entry " + std::to_string(pathEntry);
    case Reason::addedFolder:
        return "added by AddDllDirectory";
    case Reason::otherAddedFolders:
        return "added by AddDllDirectory elsewhere";
    case Reason::dllDirectory:
        return "SetDllDirectory's folder";
    case Reason::apiSetSchema:
        return "the system's API-set schema";
    }
    return std::string();
}

bool LoadDiagnosis::Fault::explains(int code) const {
    const bool dependency = chain.size() > 1;
    switch (code) {
    case 126:
        return kind == Kind::fileMissing || kind == Kind::dependencyMissing ||
               (dependency && (kind == Kind::wrongMachine || kind == Kind::notPeImage || kind == Kind::malformedImage));
    case 2:
    case 3:
        return kind == Kind::fileMissing;
    case 193:
        return !unreadable && (kind == Kind::wrongMachine || kind == Kind::notPeImage || kind == Kind::malformedImage);
    case 127:
    case 182:
    case 317:
        return kind == Kind::functionMissing;
    case 5:
        return unreadable;
    default:
        break;
    }
    return false;
}

std::vector<std::size_t> LoadDiagnosis::faultOrder(int code) const {
    std::vector<std::size_t> order(faults.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    std::stable_partition(order.begin(), order.end(), [&](std::size_t i) { return faults[i].explains(code); });
    return order;
}

std::string LoadDiagnosis::faultText(std::size_t index) const {
    const Fault& fault = faults.at(index);
    std::string places;
    switch (fault.lookedIn) {
    case Fault::LookedIn::folders:
        places = orderText(searchFolders);
        break;
    case Fault::LookedIn::apiSetSchema: {
        SearchedFolder schema;
        schema.reason = Reason::apiSetSchema;
        places = "; searched: " + image::placeText(schema);
        break;
    }
    case Fault::LookedIn::itsPath:
        break;
    }
    return faultLine(*this, fault, places, index == 0);
}

std::string LoadDiagnosis::faultBrief(std::size_t index) const { return brief(faults.at(index)); }

std::string LoadDiagnosis::text() const {
    if (kind == Kind::nothingFound) {
        return nothingInTheWay(*this) + treeNotes(*this);
    }
    // The fields a caller may have set by hand say the first fault; the list says the rest.
    Fault first;
    first.kind = kind;
    first.chain = chain;
    first.file = file;
    first.function = function;
    first.fileMachine = fileMachine;
    first.detail = detail;
    first.foundElsewhere = foundElsewhere;
    return faultLine(*this, first, placesText(searched, searchFolders), true) +
           moreFaults(faults, faultOrder(0), 1, "and ") + treeNotes(*this);
}

std::string LoadDiagnosis::text(const ErrorCode& loadError) const {
    // A library that is no PE image is not walked (off Windows, an ELF library, whose own dependencies
    // are the dynamic linker's to report): the files say nothing of any code it gives.
    const bool notWalked =
        faults.size() == 1 && faults.front().kind == Kind::notPeImage && faults.front().chain.size() == 1;
    if (!loadError || notWalked) {
        return text();
    }
    const std::vector<std::size_t> order = faultOrder(loadError.value());
    if (!order.empty() && faults[order.front()].explains(loadError.value())) {
        return faultText(order.front()) + moreFaults(faults, order, 1, "and ") + treeNotes(*this);
    }
    const std::string meaning = meaningOf(*this, loadError);
    if (faults.empty()) {
        return meaning + "; nothing in the tree explains it: " + std::to_string(filesRead) +
               " files read, every import found" + treeNotes(*this);
    }
    return meaning + moreFaults(faults, order, 0, "the tree also has ") + treeNotes(*this);
}

std::vector<std::size_t> LoadDiagnosis::initialisationOrder() const {
    const auto runs = [](const DependencyNode& node) {
        return node.found == DependencyNode::Found::file && !node.repeated && node.problem.empty() &&
               node.hasEntryPoint;
    };
    // Each DLL's entry point runs once those of the DLLs under it have: the tree walked depth first,
    // each node said when the walk leaves it.
    std::vector<std::size_t> order;
    std::vector<std::size_t> open;
    for (std::size_t i = 0; i < tree.size(); ++i) {
        while (!open.empty() && tree[open.back()].depth >= tree[i].depth) {
            order.push_back(open.back());
            open.pop_back();
        }
        if (runs(tree[i])) {
            open.push_back(i);
        }
    }
    order.insert(order.end(), open.rbegin(), open.rend());
    return order;
}

} // namespace storage::sharedlib
