#include "DependencyView.h"

#include "DiagnosisView.h"
#include "Inspection.h"
#include "TreeSelection.h"

#include <storage/sharedlib/Inspect.h>

#include <algorithm>
#include <stdexcept>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace probe {

namespace {

namespace sl = storage::sharedlib;

// How many importers the who-line names before it counts the rest.
constexpr std::size_t namedImporters = 8;

TreeFilter filterOf(const Options& options) {
    TreeFilter filter;
    filter.alreadyLoadedToo = options.allDlls;
    if (options.onlyMissing) {
        filter.chains = TreeFilter::Chains::toFaults;
    } else if (options.hasWho) {
        filter.chains = TreeFilter::Chains::toName;
        filter.name = options.who;
    }
    return filter;
}

// The DLLs that import the name asked for, each once: a later meeting of an importer is the DLL of
// its first.
std::vector<std::size_t> importersOf(const TreeSelection& selection) {
    std::vector<std::size_t> importers;
    std::unordered_set<std::size_t> seen;
    for (const std::size_t node : selection.named) {
        std::size_t importer = selection.parent[node];
        if (importer != noNode && selection.firstMet[importer] != noNode) {
            importer = selection.firstMet[importer];
        }
        if (importer != noNode && seen.insert(importer).second) {
            importers.push_back(importer);
        }
    }
    return importers;
}

void printWhoLine(Printer& out, const sl::LoadDiagnosis& diagnosis, const Options& options,
                  const std::vector<std::size_t>& importers) {
    const RecordScope line(out);
    if (importers.empty()) {
        out.absent(textOnly("who: no DLL of the tree imports"));
        out.text(textOnly(), options.who);
        return;
    }
    out.absent(textOnly("who:"));
    out.text(textOnly(), options.who);
    out.number(textOnly("is imported by ", importers.size() == 1 ? " DLL:" : " DLLs:"), importers.size());
    const std::size_t named = std::min(importers.size(), namedImporters);
    for (std::size_t i = 0; i < named; ++i) {
        out.fileText(textOnly({}, i + 1 < named || importers.size() > named ? "," : ""),
                     diagnosis.tree[importers[i]].name);
    }
    if (importers.size() > named) {
        out.number(textOnly("and ", " more"), importers.size() - named);
    }
}

void printWho(Printer& out, const sl::LoadDiagnosis& diagnosis, const Options& options, const TreeSelection& selection,
              const std::vector<std::size_t>& importers) {
    const ObjectScope who(out, "who");
    out.text(jsonOnly("name"), options.who);
    {
        const ListScope named(out, "nodes", Shown::jsonOnly);
        for (const std::size_t node : selection.named) {
            out.number(jsonOnly({}), node);
        }
    }
    const ListScope list(out, "importers", Shown::jsonOnly);
    for (const std::size_t importer : importers) {
        const RecordScope entry(out);
        out.number(jsonOnly("node"), importer);
        out.fileText(jsonOnly("name"), diagnosis.tree[importer].name);
    }
}

} // namespace

ExitStatus printDependencies(Printer& out, const std::string& file, const Options& options,
                             const std::function<ExitStatus(Printer&)>& prepare) {
    const DocumentScope document(out, "deps");
    out.text(jsonOnly("file"), file);
    if (prepare) {
        if (const ExitStatus status = prepare(out); status != ExitStatus::allFound) {
            return status;
        }
    }
    sl::Path path;
    try {
        path = sl::Path::fromUtf8(file);
    } catch (const std::invalid_argument& e) {
        printRefused(out, e.what());
        return ExitStatus::usageError;
    }
    sl::ErrorCode error;
    sl::LoadDiagnosis diagnosis;
    std::string refused;
    if (!diagnose(path, options, diagnosis, error, refused)) {
        printRefused(out, "--system-dir: " + refused);
        return ExitStatus::usageError;
    }
    if (error) {
        const RecordScope line(out, Line::problem);
        out.absent(textOnly("cannot diagnose"));
        out.text(textOnly({}, ":"), file);
        out.error(Field("error"), error);
        return ExitStatus::loadFailed;
    }
    const TreeFilter filter = filterOf(options);
    const TreeSelection selection = selectTree(diagnosis, filter);
    const std::vector<std::size_t> importers = importersOf(selection);
    const sl::ErrorCode noLoad;
    {
        const ObjectScope object(out, "diagnosis");
        out.message(jsonOnly("kind"), kindName(diagnosis.kind));
        printTree(out, diagnosis, selection, true);
        if (selection.leftOut != 0) {
            const RecordScope line(out);
            out.number(textOnly("left out: ",
                                selection.leftOut == 1
                                    ? " DLL this process has already loaded, with what it imports (as the system "
                                      "lists its loaded modules; --all shows it)"
                                    : " DLLs this process has already loaded, with what they import (as the system "
                                      "lists its loaded modules; --all shows them)"),
                       selection.leftOut);
        }
        if (options.hasWho) {
            printWhoLine(out, diagnosis, options, importers);
        }
        printSystemFolder(out, diagnosis, true);
        printFaults(out, diagnosis, noLoad, true);
        printSearchOrder(out, diagnosis, true);
        {
            const RecordScope line(out);
            out.message(Field("text", "why: "), diagnosis.text());
        }
        printSearch(out, diagnosis);
    }
    if (filter.chains == TreeFilter::Chains::all) {
        out.number(jsonOnly("leftOut"), selection.leftOut);
    }
    if (options.hasWho) {
        printWho(out, diagnosis, options, selection, importers);
    }
    if (options.loadEach) {
        bool failed = false;
        const std::string text = loadEachInTurn(diagnosis, options, failed);
        {
            const ObjectScope loadEach(out, "loadEach");
            const RecordScope line(out);
            out.message(Field("text", "load-each: "), text);
            out.flag(jsonOnly("failed"), failed);
        }
        if (failed) {
            return ExitStatus::loadFailed;
        }
    }
    return diagnosis.kind == sl::LoadDiagnosis::Kind::nothingFound ? ExitStatus::allFound : ExitStatus::loadFailed;
}

} // namespace probe
