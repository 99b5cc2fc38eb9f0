#include <storage/sharedlib/Inspect.h>

namespace storage::sharedlib {

namespace {

using Reason = SearchedFolder::Reason;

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

// "; searched: C:\app (the program's folder); C:\windows\system32 (System32); ...", each place with
// its reason where the diagnosis knows it.
std::string searchedText(const LoadDiagnosis& d) {
    if (d.searched.empty()) {
        return std::string();
    }
    std::string text = "; searched: ";
    for (std::size_t i = 0; i < d.searched.size(); ++i) {
        text += i == 0 ? "" : "; ";
        text += d.searched[i];
        if (i < d.searchedFolders.size() && !d.searchedFolders[i].folder.empty()) {
            text += " (" + d.searchedFolders[i].reasonText() + (d.searchedFolders[i].exists ? "" : ", no such folder") +
                    ")";
        }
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
std::string elsewhereText(const LoadDiagnosis& d) {
    std::string text;
    const std::string dll = d.chain.empty() ? std::string("it") : d.chain.back();
    const std::string library = d.tree.empty() ? std::string("the library") : d.tree.front().name;
    for (std::size_t i = 0; i < d.foundElsewhere.size() && i < namedCopies; ++i) {
        const FoundElsewhere& copy = d.foundElsewhere[i];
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

// Copies the search went past, and what the diagnosis leaves to the system.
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

std::string faultText(const LoadDiagnosis& d) {
    using Kind = LoadDiagnosis::Kind;
    const std::string path = joined(d.chain, " -> ");
    const std::string last = d.chain.empty() ? std::string() : d.chain.back();
    const std::string folders = searchedText(d);
    switch (d.kind) {
    case Kind::fileMissing:
        return (d.file.empty() ? last : d.file) + " does not exist" + folders + elsewhereText(d);
    case Kind::dependencyMissing:
        return last + " is missing: " + path + folders + elsewhereText(d);
    case Kind::functionMissing:
        return last + " (" + d.file + ") lacks " + d.function + ", which " +
               (d.chain.size() > 1 ? d.chain[d.chain.size() - 2] : std::string("its importer")) + " imports: " + path;
    case Kind::wrongMachine:
        return last + " (" + d.file + ") is for " + d.fileMachine + ", this process for " + d.processMachine + ": " +
               path;
    case Kind::notPeImage:
        // Off Windows that is every ELF library: what the dynamic linker missed is in its own message.
        return d.chain.size() > 1 ? d.file + " is not a PE image: " + path
                                  : d.file + " is not a PE image, so its dependencies are not checked here";
    case Kind::malformedImage:
        return d.file + " cannot be loaded: " + d.detail + ": " + path;
    case Kind::limitReached:
        return "stopped after " + std::to_string(d.filesRead) + " files at " + path +
               (d.detail.empty() ? std::string() : " (" + d.detail + ")") + ", with nothing found in the way so far";
    case Kind::nothingFound:
        break;
    }
    return "nothing found in the way of loading " + (d.tree.empty() ? std::string("it") : d.tree.front().name) + ": " +
           std::to_string(d.filesRead) + " files read, every import found";
}

} // namespace

std::string SearchedFolder::reasonText() const {
    switch (reason) {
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

std::string LoadDiagnosis::text() const { return faultText(*this) + searchNotes(*this); }

} // namespace storage::sharedlib
