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
        }
        out.flag(jsonOnly("unreadable"), fault.unreadable);
        if (fault.node < diagnosis.tree.size()) {
            out.number(jsonOnly("node"), fault.node);
        }
    }
}

// Folders as objects, so that each can come with the reason it is searched.
void printFolders(Printer& out, std::string_view key, const std::vector<std::string>& folders) {
    const ListScope list(out, key, Shown::jsonOnly);
    for (const std::string& folder : folders) {
        const RecordScope entry(out);
        out.text(jsonOnly("folder"), folder);
    }
}

void printSearchOrder(Printer& out, const std::vector<sl::SearchedFolder>& places) {
    const ListScope list(out, "searchOrder", Shown::jsonOnly);
    for (const sl::SearchedFolder& place : places) {
        const RecordScope entry(out);
        out.text(jsonOnly("folder"), place.folder);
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
    printFolders(out, "searched", diagnosis.searched);
    printSearchOrder(out, diagnosis.searchFolders);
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
