#include "Inspection.h"

#include "DiagnosisView.h"
#include "Quote.h"

#include <storage/sharedlib/Inspect.h>
#include <storage/sharedlib/LoadEach.h>

#include <iostream>
#include <stdexcept>
#include <string_view>

namespace probe {

namespace {

namespace sl = storage::sharedlib;

bool inspect(Printer& out, const std::string& file, sl::ImageTables tables, sl::ImageInfo& info) {
    sl::Path path;
    try {
        path = sl::Path::fromUtf8(file);
    } catch (const std::invalid_argument& e) {
        printRefused(out, e.what());
        return false;
    }
    sl::ErrorCode error;
    info = sl::inspectImage(path, tables, error);
    if (error) {
        const RecordScope line(out, Line::problem);
        out.absent(textOnly("cannot read"));
        out.text(textOnly({}, ":"), file);
        out.error(Field("error"), error);
        return false;
    }
    out.message(jsonOnly("machine"), sl::machineName(info.machine));
    out.flag(jsonOnly("isDll"), info.isDll);
    return true;
}

} // namespace

void printRefused(Printer& out, std::string_view what) {
    const ObjectScope error(out, "error");
    const RecordScope line(out, Line::problem);
    out.message(Field("message"), what);
}

ExitStatus printExports(Printer& out, const std::string& file) {
    const DocumentScope document(out, "exports");
    out.text(jsonOnly("file"), file);
    sl::ImageInfo info;
    if (!inspect(out, file, sl::ImageTables::exports, info)) {
        return ExitStatus::loadFailed;
    }
    const ListScope exports(out, "exports");
    for (const sl::ImageExport& entry : info.exports) {
        const RecordScope line(out);
        out.number(Field("ordinal"), entry.ordinal);
        if (entry.name.empty()) {
            out.absent(Field("name", "-"));
        } else {
            out.fileText(Field("name"), entry.name);
        }
        if (entry.forwarder.empty()) {
            out.hex(Field("rva"), entry.rva);
        } else {
            out.fileText(Field("forwarder", "-> "), entry.forwarder);
        }
    }
    return ExitStatus::allFound;
}

ExitStatus printImports(Printer& out, const std::string& file) {
    const DocumentScope document(out, "imports");
    out.text(jsonOnly("file"), file);
    sl::ImageInfo info;
    if (!inspect(out, file, sl::ImageTables::imports, info)) {
        return ExitStatus::loadFailed;
    }
    // One line per function in the text form, each starting with its DLL's name.
    const ListScope dependencies(out, "dependencies");
    for (const sl::ImageDependency& dependency : info.dependencies) {
        const RecordScope dll(out);
        out.fileText(Field("name"), dependency.dllName);
        {
            const ListScope functions(out, "functions");
            for (const sl::ImportedFunction& function : dependency.functions) {
                const RecordScope line(out);
                if (function.byOrdinal) {
                    out.number(Field("ordinal", "#"), function.ordinal);
                } else {
                    out.fileText(Field("name"), function.name);
                    out.number(jsonOnly("hint"), function.hint);
                }
            }
        }
        out.flag(Field("delayLoaded", "delay"), dependency.delayLoaded);
    }
    return ExitStatus::allFound;
}

namespace {

// The diagnosis under the rules of the loader the options choose; false, with why in `refused`,
// when they cannot be used.
bool diagnose(const sl::Path& path, const Options& options, sl::LoadDiagnosis& diagnosis, sl::ErrorCode& error,
              std::string& refused) {
    sl::DiagnoseOptions settings;
    // The signed-only loader searches as the restricted one does.
    settings.search = options.restricted || options.signedOnly ? sl::LoadSearch::restricted : sl::LoadSearch::plain;
    if (options.hasSearch) {
        settings.searchFlags = options.search;
    }
    if (options.systemDirGiven) {
        try {
            settings.systemFolder = sl::Path::fromUtf8(options.systemDir);
        } catch (const std::invalid_argument& e) {
            refused = e.what();
            return false;
        }
        settings.findWine = !options.systemDir.empty();
    }
    diagnosis = sl::diagnoseLoad(path, settings, error);
    return true;
}

// Where the system's own DLLs were looked for, when that is not this system's own folder.
void printSystemFolder(const sl::LoadDiagnosis& diagnosis) {
    // An ELF library off Windows is not walked: no system folder was asked.
    if (diagnosis.tree.size() <= 1 && diagnosis.kind == sl::LoadDiagnosis::Kind::notPeImage) {
        return;
    }
    switch (diagnosis.systemFolderFrom) {
    case sl::LoadDiagnosis::SystemFolderFrom::system:
        return;
    case sl::LoadDiagnosis::SystemFolderFrom::wine:
        std::cout << "system DLLs: looked for in Wine's 64-bit PE folder " << inQuotes(diagnosis.systemFolder)
                  << ", found by itself (--system-dir DIR names another)\n";
        return;
    case sl::LoadDiagnosis::SystemFolderFrom::caller:
        std::cout << "system DLLs: looked for in " << inQuotes(diagnosis.systemFolder) << " (--system-dir)\n";
        return;
    case sl::LoadDiagnosis::SystemFolderFrom::none:
        std::cout << "system DLLs: not checked, as no Windows system folder is known here (--system-dir DIR "
                     "names one; Wine's is found by itself when Wine is installed)\n";
        return;
    }
}

// Runs the tree's code, only where nothing read from the files stands in the way, and says how it
// went; `failed` when a DLL of the tree failed to load.
std::string loadEachInTurn(const sl::LoadDiagnosis& diagnosis, const Options& options, bool& failed) {
    failed = false;
    if (!diagnosis.faults.empty()) {
        return "not run: the faults found stand in the way first";
    }
    sl::ErrorCode error;
    const sl::LoadEachResult result =
        sl::loadEach(diagnosis, options.restricted ? sl::LoadSearch::restricted : sl::LoadSearch::plain, error);
    failed = !error && result.failed;
    return error ? "cannot run: " + error.toString() : result.text(diagnosis);
}

// Where the search went for the first DLL missing, a place a line with why it is searched.
void printSearched(const sl::LoadDiagnosis& d) {
    if (d.faults.empty() || d.faults.front().lookedIn != sl::LoadDiagnosis::Fault::LookedIn::folders ||
        d.searchFolders.empty()) {
        return;
    }
    std::cout << "searched for " << inQuotes(d.chain.empty() ? std::string() : d.chain.back()) << ", in order:\n";
    for (std::size_t i = 0; i < d.searchFolders.size(); ++i) {
        const sl::SearchedFolder& place = d.searchFolders[i];
        if (place.folder.empty()) {
            std::cout << "  " << oneLine(i < d.searched.size() ? d.searched[i] : place.reasonText()) << '\n';
            continue;
        }
        std::cout << "  " << inQuotes(place.folder) << ' ' << place.reasonText()
                  << (place.exists ? "" : ", no such folder") << '\n';
    }
}

} // namespace

ExitStatus printDependencies(const std::string& file, const Options& options) {
    sl::Path path;
    try {
        path = sl::Path::fromUtf8(file);
    } catch (const std::invalid_argument& e) {
        std::cerr << "sharedlib-probe: " << oneLine(e.what()) << '\n';
        return ExitStatus::usageError;
    }
    sl::ErrorCode error;
    sl::LoadDiagnosis diagnosis;
    std::string refused;
    if (!diagnose(path, options, diagnosis, error, refused)) {
        std::cerr << "sharedlib-probe: --system-dir: " << oneLine(refused) << '\n';
        return ExitStatus::usageError;
    }
    if (error) {
        std::cerr << "sharedlib-probe: cannot diagnose " << inQuotes(file) << ": " << oneLine(error.toString()) << '\n';
        return ExitStatus::loadFailed;
    }
    for (const sl::DependencyNode& node : diagnosis.tree) {
        std::cout << std::string(std::size_t{2} * node.depth, ' ') << inQuotes(node.name);
        switch (node.found) {
        case sl::DependencyNode::Found::missing:
            std::cout << " missing";
            break;
        case sl::DependencyNode::Found::notChecked:
            std::cout << " not checked (a DLL of the system's own)";
            break;
        case sl::DependencyNode::Found::apiSet:
            std::cout << " API set, resolved by the system";
            break;
        case sl::DependencyNode::Found::loaded:
            std::cout << ' ' << inQuotes(node.file) << " already loaded";
            break;
        case sl::DependencyNode::Found::file:
            std::cout << ' ' << inQuotes(node.file);
            break;
        }
        if (node.repeated) {
            std::cout << " (see above)";
        }
        if (!node.problem.empty()) {
            std::cout << " cannot be loaded: " << oneLine(node.problem);
        }
        for (std::size_t i = 0; i < node.lacking.size(); ++i) {
            std::cout << (i == 0 ? " lacks " : ", ") << inQuotes(node.lacking[i]);
        }
        for (const sl::PassedOverCopy& copy : node.passedOver) {
            std::cout << ", passed over " << inQuotes(copy.file) << ' ' << oneLine(copy.why);
        }
        for (const sl::FoundElsewhere& copy : node.foundElsewhere) {
            std::cout << (copy.planted ? ", rightly not loaded from " : ", there in ") << inQuotes(copy.file) << " ("
                      << copy.where.reasonText() << ')';
        }
        std::cout << '\n';
    }
    printSystemFolder(diagnosis);
    if (!diagnosis.faults.empty()) {
        std::cout << "faults: " << diagnosis.faults.size() << '\n';
        for (std::size_t i = 0; i < diagnosis.faults.size(); ++i) {
            std::cout << "  " << oneLine(diagnosis.faultBrief(i)) << '\n';
        }
    }
    printSearched(diagnosis);
    std::cout << "why: " << oneLine(diagnosis.text()) << '\n';
    if (options.loadEach) {
        bool failed = false;
        std::cerr << "load-each: " << oneLine(loadEachInTurn(diagnosis, options, failed)) << '\n';
        if (failed) {
            return ExitStatus::loadFailed;
        }
    }
    return diagnosis.kind == sl::LoadDiagnosis::Kind::nothingFound ? ExitStatus::allFound : ExitStatus::loadFailed;
}

void explainFailure(Printer& out, const sl::Path& library, const Options& options, const sl::ErrorCode& loadError) {
    sl::ErrorCode error;
    sl::LoadDiagnosis diagnosis;
    std::string refused;
    if (!diagnose(library, options, diagnosis, error, refused)) {
        const ObjectScope why(out, "diagnosisError");
        const RecordScope line(out, Line::problem);
        out.message(Field("message", "--system-dir: "), refused);
        return;
    }
    if (error) {
        const RecordScope line(out, Line::problem);
        // The diagnosis refuses what the loader refused (a relative path under the restricted rules)
        // with the same text: the line above already gave it.
        if (error.value() == loadError.value() && error.message() == loadError.message()) {
            out.absent(textOnly("why: the loader turned it down itself, as above, before any search"));
            out.error(jsonOnly("diagnosisError"), error);
        } else {
            out.error(Field("diagnosisError", "why: cannot tell: "), error);
        }
        return;
    }
    printDiagnosis(out, diagnosis, loadError, Line::problem);
    if (options.loadEach) {
        bool failed = false;
        const std::string text = loadEachInTurn(diagnosis, options, failed);
        const ObjectScope loadEach(out, "loadEach");
        const RecordScope line(out, Line::problem);
        out.message(Field("text", "load-each: "), text);
        out.flag(jsonOnly("failed"), failed);
    }
}

} // namespace probe
