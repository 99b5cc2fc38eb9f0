/*
 * Reads a PE file's exports or imports without loading it, and explains why a load failed.
 * printExports and printImports each begin a document, have inspect() read the tables they need,
 * and stop with loadFailed if it has already printed a problem. explainFailure goes further:
 * diagnose() turns the options into the library's settings, DiagnosisView prints the result, and
 * with --load-each loadEachInTurn then runs the DLLs. Failures are printed where they are found or
 * handed back as text or an error code.
 */
#include "Inspection.h"

#include "ChosenLoader.h"
#include "DiagnosisView.h"
#include "Quote.h"

#include <storage/sharedlib/Inspect.h>
#include <storage/sharedlib/LoadEach.h>

#include <stdexcept>
#include <string_view>

namespace probe {

namespace {

namespace sl = storage::sharedlib;

// Fills `info` and writes the members both views share. On false the problem is already printed
// and `info` is not to be used, so the caller just returns its status. A document must be open
// before the call, since both outcomes write to it.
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
        // Text only, as the caller has put "file" in the document already. The line reads "cannot
        // read FILE: ERROR".
        out.text(textOnly({}, ":"), file);
        out.error(Field("error"), error);
        return false;
    }
    out.message(jsonOnly("machine"), sl::machineName(info.machine));
    out.flag(jsonOnly("isDll"), info.isDll);
    return true;
}

} // namespace

// In JSON this is an "error" object holding a message and no code, unlike the "error" of a file
// that could not be read, which has both.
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
        // An export known by its ordinal alone shows "-" in the text form and has no "name" in the
        // JSON.
        if (entry.name.empty()) {
            out.absent(Field("name", "-"));
        } else {
            out.fileText(Field("name"), entry.name);
        }
        // Each export has one or the other: a forwarder names its target in place of an address,
        // so "rva" is left out for it.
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
                // An import by ordinal has no name or hint. A JSON reader tells the two sorts
                // apart by which member is there.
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

// False means the settings could not be made and nothing was diagnosed. A diagnosis that itself
// fails still returns true and sets `error`, so a caller has to check both before using
// `diagnosis`.
bool diagnose(const sl::Path& path, const Options& options, sl::LoadDiagnosis& diagnosis, sl::ErrorCode& error,
              std::string& refused) {
    sl::DiagnoseOptions settings;
    // The signed-only loader searches as the restricted one does.
    settings.search = options.restricted || options.signedOnly ? sl::LoadSearch::restricted : sl::LoadSearch::plain;
    // Without flags of the caller's own, the settings keep the library's default.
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
        // Giving --system-dir as an empty text turns the search for Wine off, which is why
        // systemDirGiven is tested above and not whether the text is empty.
        settings.findWine = !options.systemDir.empty();
    }
    diagnosis = sl::diagnoseLoad(path, settings, error);
    return true;
}

// `failed` becomes true only when the run took place and a DLL failed in it. "not run" and "cannot
// run" leave it false, so a caller that needs to know of them has the returned text alone.
std::string loadEachInTurn(const sl::LoadDiagnosis& diagnosis, const Options& options, bool& failed) {
    failed = false;
    if (!diagnosis.faults.empty()) {
        return "not run: the faults found stand in the way first";
    }
    sl::ErrorCode error;
    // Through the load's own loader: under --signed each DLL is checked before its code runs.
    const sl::LoadEachResult result = sl::loadEach(diagnosis, makeLoader(options), error);
    failed = !error && result.failed;
    return error ? "cannot run: " + error.toString() : result.text(diagnosis);
}

void explainFailure(Printer& out, const sl::Path& library, const Options& options, const sl::ErrorCode& loadError) {
    sl::ErrorCode error;
    sl::LoadDiagnosis diagnosis;
    std::string refused;
    // Both ways of having no diagnosis use the key "diagnosisError": an object with a message
    // here, an error with its code below.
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
    // Goes to the printer before the DLLs' code is run below. `loadError` is passed on so that the
    // faults explaining that code come first.
    printDiagnosis(out, diagnosis, loadError, Line::problem);
    if (options.loadEach) {
        bool failed = false;
        // With faults in the diagnosis this runs nothing and returns the "not run" text, which is
        // printed all the same.
        const std::string text = loadEachInTurn(diagnosis, options, failed);
        const ObjectScope loadEach(out, "loadEach");
        const RecordScope line(out, Line::problem);
        out.message(Field("text", "load-each: "), text);
        out.flag(jsonOnly("failed"), failed);
    }
}

} // namespace probe
