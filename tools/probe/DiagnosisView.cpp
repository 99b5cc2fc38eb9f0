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
    }
    return "unknown";
}

void textUnlessEmpty(Printer& out, std::string_view key, const std::string& value) {
    if (!value.empty()) {
        out.text(jsonOnly(key), value);
    }
}

// The one fault a diagnosis names today; a list, so that every fault of the tree can follow it.
void printFaults(Printer& out, const sl::LoadDiagnosis& diagnosis) {
    const ListScope faults(out, "faults", Shown::jsonOnly);
    if (diagnosis.kind == sl::LoadDiagnosis::Kind::nothingFound) {
        return;
    }
    const RecordScope fault(out);
    out.message(jsonOnly("kind"), kindName(diagnosis.kind));
    {
        const ListScope chain(out, "chain", Shown::jsonOnly);
        for (const std::string& name : diagnosis.chain) {
            out.fileText(jsonOnly({}), name);
        }
    }
    textUnlessEmpty(out, "file", diagnosis.file);
    if (!diagnosis.function.empty()) {
        out.fileText(jsonOnly("function"), diagnosis.function);
    }
    textUnlessEmpty(out, "fileMachine", diagnosis.fileMachine);
    textUnlessEmpty(out, "processMachine", diagnosis.processMachine);
    textUnlessEmpty(out, "detail", diagnosis.detail);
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

void printDiagnosis(Printer& out, const sl::LoadDiagnosis& diagnosis, Line why) {
    const ObjectScope object(out, "diagnosis");
    out.message(jsonOnly("kind"), kindName(diagnosis.kind));
    {
        const RecordScope line(out, why);
        out.message(Field("text", "why: "), diagnosis.text());
    }
    printFaults(out, diagnosis);
    {
        // Objects, so that each folder can come with the reason it is searched.
        const ListScope searched(out, "searched", Shown::jsonOnly);
        for (const std::string& folder : diagnosis.searched) {
            const RecordScope entry(out);
            out.text(jsonOnly("folder"), folder);
        }
    }
    out.number(jsonOnly("filesRead"), diagnosis.filesRead);
    printTree(out, diagnosis.tree);
}

} // namespace probe
