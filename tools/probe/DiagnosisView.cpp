#include "DiagnosisView.h"

namespace probe {

namespace {

namespace sl = storage::sharedlib;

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
    if (!place.folder.empty()) {
        out.text(jsonOnly("folder"), place.folder);
    }
    out.message(jsonOnly("reason"), reasonName(place.reason));
    if (const std::string why = place.reasonText(); !why.empty()) {
        out.message(jsonOnly("reasonText"), why);
    }
    if (place.reason == sl::SearchedFolder::Reason::pathEntry) {
        out.number(jsonOnly("pathEntry"), place.pathEntry);
    }
    if (!place.folder.empty()) {
        out.flag(jsonOnly("exists"), place.exists);
    }
}

// A missing DLL's copies in folders the rules do not search, each with which rules would find it.
void printFoundElsewhere(Printer& out, const std::vector<sl::FoundElsewhere>& copies) {
    const ListScope list(out, "foundElsewhere", Shown::jsonOnly);
    for (const sl::FoundElsewhere& copy : copies) {
        const RecordScope entry(out);
        out.text(jsonOnly("file"), copy.file);
        {
            const ObjectScope where(out, "where");
            printPlace(out, copy.where);
        }
        out.flag(jsonOnly("plainRulesFindIt"), copy.plainRulesFindIt);
        out.flag(jsonOnly("restrictedRulesFindIt"), copy.restrictedRulesFindIt);
        out.flag(jsonOnly("planted"), copy.planted);
    }
}

// Every fault, the ones that explain the load's code first.
void printFaults(Printer& out, const sl::LoadDiagnosis& diagnosis, const sl::ErrorCode& loadError) {
    const ListScope faults(out, "faults", Shown::jsonOnly);
    for (const std::size_t index : diagnosis.faultOrder(loadError.value())) {
        const sl::LoadDiagnosis::Fault& fault = diagnosis.faults[index];
        const RecordScope record(out);
        out.message(jsonOnly("kind"), kindName(fault.kind));
        out.message(jsonOnly("brief"), diagnosis.faultBrief(index));
        out.flag(jsonOnly("explainsCode"), loadError && fault.explains(loadError.value()));
        {
            const ListScope chain(out, "chain", Shown::jsonOnly);
            for (const std::string& name : fault.chain) {
                out.fileText(jsonOnly({}), name);
            }
        }
        textUnlessEmpty(out, "file", fault.file);
        if (!fault.function.empty()) {
            out.fileText(jsonOnly("function"), fault.function);
        }
        textUnlessEmpty(out, "fileMachine", fault.fileMachine);
        textUnlessEmpty(out, "detail", fault.detail);
        if (fault.kind == sl::LoadDiagnosis::Kind::fileMissing ||
            fault.kind == sl::LoadDiagnosis::Kind::dependencyMissing) {
            out.message(jsonOnly("lookedIn"), lookedInName(fault.lookedIn));
            printFoundElsewhere(out, fault.foundElsewhere);
        }
        out.flag(jsonOnly("unreadable"), fault.unreadable);
        if (fault.node < diagnosis.tree.size()) {
            out.number(jsonOnly("node"), fault.node);
        }
    }
}

// The search order, each place with why it is on it.
void printSearchOrder(Printer& out, const std::vector<sl::SearchedFolder>& places) {
    const ListScope list(out, "searchOrder", Shown::jsonOnly);
    for (const sl::SearchedFolder& place : places) {
        const RecordScope entry(out);
        printPlace(out, place);
    }
}

// The places the first missing DLL was looked in: the search order's, each with its reason, when
// it was searched for in folders; else what `searched` names (the API-set schema, say).
void printSearched(Printer& out, const sl::LoadDiagnosis& diagnosis) {
    const ListScope list(out, "searched", Shown::jsonOnly);
    const bool inOrder = !diagnosis.faults.empty() &&
                         diagnosis.faults.front().lookedIn == sl::LoadDiagnosis::Fault::LookedIn::folders &&
                         diagnosis.searched.size() == diagnosis.searchFolders.size();
    for (std::size_t i = 0; i < diagnosis.searched.size(); ++i) {
        const RecordScope entry(out);
        if (inOrder) {
            printPlace(out, diagnosis.searchFolders[i]);
        } else {
            out.text(jsonOnly("folder"), diagnosis.searched[i]);
        }
    }
}

void printTree(Printer& out, const std::vector<sl::DependencyNode>& tree) {
    const ListScope nodes(out, "tree", Shown::jsonOnly);
    for (const sl::DependencyNode& node : tree) {
        const RecordScope record(out);
        out.number(jsonOnly("depth"), node.depth);
        out.fileText(jsonOnly("name"), node.name);
        out.message(jsonOnly("found"), foundName(node.found));
        textUnlessEmpty(out, "file", node.file);
        out.flag(jsonOnly("repeated"), node.repeated);
        out.flag(jsonOnly("hasEntryPoint"), node.hasEntryPoint);
        {
            const ListScope lacking(out, "lacking", Shown::jsonOnly);
            for (const std::string& function : node.lacking) {
                const RecordScope entry(out);
                out.fileText(jsonOnly("function"), function);
            }
        }
        if (!node.problem.empty()) {
            out.message(jsonOnly("problem"), node.problem);
        }
        {
            const ListScope passedOver(out, "passedOver", Shown::jsonOnly);
            for (const sl::PassedOverCopy& copy : node.passedOver) {
                const RecordScope entry(out);
                out.text(jsonOnly("file"), copy.file);
                out.message(jsonOnly("why"), copy.why);
            }
        }
        printFoundElsewhere(out, node.foundElsewhere);
        {
            const ListScope assemblies(out, "assemblies", Shown::jsonOnly);
            for (const std::string& assembly : node.assemblies) {
                const RecordScope entry(out);
                out.fileText(jsonOnly("assembly"), assembly);
            }
        }
    }
}

} // namespace

void printDiagnosis(Printer& out, const sl::LoadDiagnosis& diagnosis, const sl::ErrorCode& loadError, Line why) {
    const ObjectScope object(out, "diagnosis");
    out.message(jsonOnly("kind"), kindName(diagnosis.kind));
    {
        const RecordScope line(out, why);
        out.message(Field("text", "why: "), diagnosis.text(loadError));
    }
    printFaults(out, diagnosis, loadError);
    out.message(jsonOnly("rules"), diagnosis.rules);
    printSearched(out, diagnosis);
    printSearchOrder(out, diagnosis.searchFolders);
    {
        const ListScope notFollowed(out, "notFollowed", Shown::jsonOnly);
        for (const std::string& text : diagnosis.notFollowed) {
            const RecordScope entry(out);
            out.text(jsonOnly("text"), text);
        }
    }
    {
        const ObjectScope system(out, "systemFolder");
        out.text(jsonOnly("folder"), diagnosis.systemFolder);
        out.message(jsonOnly("from"), systemFolderFromName(diagnosis.systemFolderFrom));
    }
    textUnlessEmpty(out, "processMachine", diagnosis.processMachine);
    out.number(jsonOnly("filesRead"), diagnosis.filesRead);
    printTree(out, diagnosis.tree);
}

} // namespace probe
