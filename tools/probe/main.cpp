// sharedlib-probe: loads a library the way the product does and looks symbols up in it.

#include "Inspection.h"
#include "JsonPrinter.h"
#include "Options.h"
#include "Quote.h"
#include "TextPrinter.h"
#include "TraceView.h"

#include <storage/sharedlib/Loaders.h>
#include <storage/sharedlib/Location.h>
#include <storage/sharedlib/SharedLibrary.h>
#include <storage/sharedlib/SharedLibraryException.h>

#include <foundation/log/DiagnosticLogger.h>

#include <boost/exception/diagnostic_information.hpp>

#include <iostream>
#include <stdexcept>
#include <string>

namespace {

namespace sl = storage::sharedlib;
using probe::ExitStatus;
using probe::Field;
using probe::inQuotes;
using probe::jsonOnly;
using probe::oneLine;
using probe::Options;
using probe::Printer;
using probe::RecordScope;
using probe::textOnly;

void enableTracing(const Options& options) {
    namespace levels = foundation::log::levels;
    foundation::log::setLevelMask(options.restricted ? sl::restrictedSearchChannel : sl::dynamicLoaderImplChannel,
                                  levels::input | levels::output | levels::trace);
    if (options.traceExact) {
        // The sink the environment variable switches on, so the flag and the variable print the same.
        foundation::log::ensureConsoleSink();
    } else {
        probe::addTraceView(std::clog);
    }
}

// What the throwing forms carried, in the terms a user reads; the whole Boost record only
// when asked for, as it names internal types.
void describe(const sl::SharedLibraryException& e, const Options& options) {
    const sl::ErrorCode code = e.getErrorCode();
    std::cerr << "sharedlib-probe: thrown: code " << code.value() << ", message " << inQuotes(code.message());
    if (const auto* thrown = dynamic_cast<const boost::exception*>(&e)) {
        if (const auto* path = boost::get_error_info<sl::errinfo::LibraryPath>(*thrown)) {
            std::cerr << ", library " << inQuotes(sl::Path(*path).utf8());
        }
        if (const auto* symbol = boost::get_error_info<sl::errinfo::SymbolName>(*thrown)) {
            std::cerr << ", symbol " << inQuotes(*symbol);
        }
    }
    std::cerr << '\n';
    if (options.verbose) {
        std::cerr << boost::diagnostic_information(e);
    }
}

// A failure to tell where only costs the line its file; the exit status is the look-ups' alone.
void printFile(Printer& out, const Field& found, const Field& failed, const sl::Path& file,
               const sl::ErrorCode& error) {
    if (error) {
        out.error(failed, error);
    } else {
        out.text(found, file.utf8());
    }
}

ExitStatus lookUp(Printer& out, const sl::SharedLibrary& library, const Options& options) {
    ExitStatus status = ExitStatus::allFound;
    const probe::ListScope symbols(out, "symbols");
    for (const std::string& name : options.symbols) {
        void* address = nullptr;
        sl::ErrorCode error;
        if (options.throwing) {
            try {
                address = library.findSymbol(name);
            } catch (const sl::SharedLibraryException& e) {
                error = e.getErrorCode();
                describe(e, options);
            }
        } else {
            address = library.findSymbol(name, error);
        }
        const RecordScope line(out);
        out.text(Field("name"), name);
        out.flag(jsonOnly("found"), !error);
        if (error) {
            out.error(Field("error"), error);
            status = ExitStatus::symbolMissing;
        } else {
            out.address(Field("address"), address);
            if (options.where) {
                sl::ErrorCode whereError;
                const sl::Path file = sl::locationOf(address, whereError);
                printFile(out, Field("file", "in "), Field("fileError", "in ? (", ")"), file, whereError);
            }
        }
    }
    return status;
}

ExitStatus run(Printer& out, const Options& options) {
    // Each result line leaves at once, so a pipe gets results and records in the order they happened.
    std::cout << std::unitbuf;
    if (options.trace) {
        enableTracing(options);
    }
    const probe::DocumentScope document(out, "load");
    out.text(jsonOnly("library"), options.library);
    out.message(jsonOnly("search"), options.restricted ? "restricted" : "plain");
    sl::Path path;
    try {
        path = sl::Path::fromUtf8(options.library);
    } catch (const std::invalid_argument& e) {
        probe::printInvalidPath(out, e.what());
        return ExitStatus::usageError;
    }
    const auto loader = options.restricted ? sl::restrictedSearchLoader() : sl::defaultLoader();
    sl::SharedLibrary library;
    sl::ErrorCode error;
    if (options.throwing) {
        try {
            library = sl::SharedLibrary::load(path, loader);
        } catch (const sl::SharedLibraryException& e) {
            error = e.getErrorCode();
            describe(e, options);
        }
    } else {
        library = sl::SharedLibrary::load(path, error, loader);
    }
    out.flag(jsonOnly("loaded"), !error);
    if (error) {
        {
            const RecordScope line(out, probe::Line::problem);
            out.absent(textOnly("cannot load"));
            out.text(textOnly({}, ":"), options.library);
            out.error(Field("error"), error);
        }
        probe::explainFailure(out, path, options.restricted);
        return ExitStatus::loadFailed;
    }
    if (options.where) {
        sl::ErrorCode whereError;
        const sl::Path file = library.location(whereError);
        const RecordScope line(out);
        out.absent(textOnly("loaded"));
        out.text(textOnly(), options.library);
        printFile(out, Field("file", "from "), Field("fileError", "from ? (", ")"), file, whereError);
    }
    const ExitStatus status = lookUp(out, library, options);
    if (options.detach) {
        library.detach();
    }
    library.close();
    return status;
}

ExitStatus runOrReport(const Options& options) {
    probe::TextPrinter lines(std::cout, std::cerr);
    probe::JsonPrinter document(std::cout);
    Printer& out = options.json ? static_cast<Printer&>(document) : lines;
    try {
        if (!options.exportsFile.empty()) {
            return probe::printExports(out, options.exportsFile);
        }
        if (!options.importsFile.empty()) {
            return probe::printImports(out, options.importsFile);
        }
        if (!options.depsFile.empty()) {
            return probe::printDependencies(options.depsFile, options.restricted);
        }
        return run(out, options);
    } catch (const std::exception& e) {
        out.abandon(e.what());
        return ExitStatus::loadFailed;
    }
}

// A status that says what was found is a lie when the lines saying it were lost: every
// stream is flushed and checked before the probe claims anything.
int finish(ExitStatus status) {
    const bool outputLost = !std::cout.flush();
    const bool diagnosticsLost = !std::clog.flush() || !std::cerr.flush();
    if (outputLost || diagnosticsLost) {
        std::cerr.clear();
        std::cerr << "sharedlib-probe: " << (outputLost ? "standard output" : "standard error")
                  << " could not be written; what it shows is incomplete\n";
        return static_cast<int>(ExitStatus::outputLost);
    }
    return static_cast<int>(status);
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    std::string problem;
    if (!probe::parse(argc, argv, options, problem)) {
        std::cerr << "sharedlib-probe: " << oneLine(problem) << "\n\n" << probe::usage();
        return finish(ExitStatus::usageError);
    }
    if (options.help) {
        std::cout << probe::usage();
        return finish(ExitStatus::allFound);
    }
    if (options.version) {
        std::cout << "sharedlib-probe " << KX_VERSION << '\n';
        return finish(ExitStatus::allFound);
    }
    return finish(runOrReport(options));
}
