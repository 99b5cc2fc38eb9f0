// sharedlib-probe: loads a library the way the product does and looks symbols up in it.

#include "ChosenLoader.h"
#include "DependencyView.h"
#include "Inspection.h"
#include "JsonPrinter.h"
#include "Options.h"
#include "Output.h"
#include "Quote.h"
#include "StubWarning.h"
#include "TextPrinter.h"
#include "TraceView.h"

#include <storage/sharedlib/DllDirectory.h>
#include <storage/sharedlib/Loaders.h>
#include <storage/sharedlib/Location.h>
#include <storage/sharedlib/SharedLibrary.h>
#include <storage/sharedlib/SharedLibraryException.h>

#include <foundation/log/DiagnosticLogger.h>

#include <boost/exception/diagnostic_information.hpp>

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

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

const char* channelOf(const Options& options) {
    if (options.signedOnly) {
        return sl::signedOnlyChannel;
    }
    if (options.hasSearch) {
        return sl::searchFlagsChannel;
    }
    return options.restricted ? sl::restrictedSearchChannel : sl::dynamicLoaderImplChannel;
}

// The loader as the JSON document names it.
const char* loaderName(const Options& options) {
    if (options.signedOnly) {
        return "signedOnly";
    }
    if (options.hasSearch) {
        return "searchFlags";
    }
    return options.restricted ? "restricted" : "plain";
}

void enableTracing(const Options& options) {
    namespace levels = foundation::log::levels;
    foundation::log::setLevelMask(channelOf(options), levels::input | levels::output | levels::trace);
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
        if (const auto* why = boost::get_error_info<sl::errinfo::Diagnosis>(*thrown)) {
            std::cerr << "\nsharedlib-probe: thrown: diagnosis " << inQuotes(why->text) << ", faults "
                      << why->faultCount;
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

// "#3" is ordinal 3; digits past what an ordinal can hold keep it out of range. Anything else after
// a '#' is a name (ARM64EC names begin with one).
std::optional<sl::Ordinal> ordinalIn(const std::string& symbol) {
    if (symbol.size() < 2 || symbol[0] != '#' || symbol.find_first_not_of("0123456789", 1) != std::string::npos) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (std::size_t i = 1; i < symbol.size() && value <= 0xFFFFFFFFU; ++i) {
        value = value * 10 + static_cast<std::uint64_t>(symbol[i] - '0');
    }
    return sl::Ordinal(static_cast<std::uint32_t>(std::min<std::uint64_t>(value, 0xFFFFFFFFU)));
}

template <class Symbol>
void* find(const sl::SharedLibrary& library, const Symbol& symbol, sl::ErrorCode& error, const Options& options) {
    if (!options.throwing) {
        return library.findSymbol(symbol, error);
    }
    try {
        return library.findSymbol(symbol);
    } catch (const sl::SharedLibraryException& e) {
        error = e.getErrorCode();
        describe(e, options);
    }
    return nullptr;
}

ExitStatus lookUp(Printer& out, const sl::SharedLibrary& library, const Options& options) {
    ExitStatus status = ExitStatus::allFound;
    const probe::ListScope symbols(out, "symbols");
    for (const std::string& name : options.symbols) {
        sl::ErrorCode error;
        const std::optional<sl::Ordinal> ordinal = ordinalIn(name);
        void* const address = ordinal ? find(library, *ordinal, error, options) : find(library, name, error, options);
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

// False, after saying why, for a text that is not UTF-8.
bool toPath(Printer& out, const std::string& text, sl::Path& path) {
    try {
        path = sl::Path::fromUtf8(text);
        return true;
    } catch (const std::invalid_argument& e) {
        probe::printRefused(out, e.what());
        return false;
    }
}

// The --dll-dir folders, each in the search until the probe is done with LIBRARY; allFound when
// every one was added, else the status to exit with, after saying why.
ExitStatus addFolders(Printer& out, const Options& options, std::vector<sl::DllDirectory>& folders) {
    for (const std::string& folder : options.dllDirs) {
        sl::Path path;
        if (!toPath(out, folder, path)) {
            return ExitStatus::usageError;
        }
        sl::ErrorCode error;
        if (options.throwing) {
            try {
                folders.push_back(sl::DllDirectory::add(path));
            } catch (const sl::SharedLibraryException& e) {
                error = e.getErrorCode();
                describe(e, options);
            }
        } else {
            folders.push_back(sl::DllDirectory::add(path, error));
        }
        if (error) {
            const RecordScope line(out, probe::Line::problem);
            out.absent(textOnly("cannot add DLL folder"));
            out.text(Field("dllDir", {}, ":"), folder);
            out.error(Field("error"), error);
            return ExitStatus::loadFailed;
        }
    }
    return ExitStatus::allFound;
}

ExitStatus run(Printer& out, const Options& options) {
    // Each result line leaves at once, so a pipe gets results and records in the order they happened.
    std::cout << std::unitbuf;
    if (options.trace) {
        enableTracing(options);
    }
    const probe::DocumentScope document(out, "load");
    out.text(jsonOnly("library"), options.library);
    out.message(jsonOnly("loader"), loaderName(options));
    sl::Path path;
    if (!toPath(out, options.library, path)) {
        return ExitStatus::usageError;
    }
    // Declared before the library, so the folders stay in the search until it is closed.
    std::vector<sl::DllDirectory> folders;
    if (const ExitStatus added = addFolders(out, options, folders); added != ExitStatus::allFound) {
        return added;
    }
    std::shared_ptr<sl::DynamicLoader> loader;
    try {
        loader = probe::makeLoader(options);
    } catch (const std::invalid_argument& e) {
        probe::printRefused(out, e.what());
        return ExitStatus::usageError;
    }
    sl::SharedLibrary library;
    sl::ErrorCode error;
    if (options.throwing) {
        try {
            library = sl::SharedLibrary::load(path, sl::diagnosingLoader(loader));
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
        probe::explainFailure(out, path, options, error);
        return ExitStatus::loadFailed;
    }
    probe::warnOfStubs(out, path, options);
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
            // The folders stay in the search while the tree is read, as they would for a load.
            std::vector<sl::DllDirectory> folders;
            return probe::printDependencies(out, options.depsFile, options,
                                            [&](Printer& printer) { return addFolders(printer, options, folders); });
        }
        return run(out, options);
    } catch (const std::exception& e) {
        out.abandon(e.what());
        return ExitStatus::loadFailed;
    }
}

// A status that says what was found is a lie when the lines saying it were lost: every
// stream is flushed and checked before the probe claims anything. A reader that went away
// ends the probe quietly, as SIGPIPE does on Linux.
int finish(ExitStatus status) {
    const probe::OutputCheck output = probe::flushOutput();
    if (output.fate == probe::OutputFate::readerGone) {
        return static_cast<int>(ExitStatus::readerGone);
    }
    if (output.fate == probe::OutputFate::lost) {
        std::cerr.clear();
        std::cerr << "sharedlib-probe: " << output.lostStream << " could not be written; what it shows is incomplete\n";
        return static_cast<int>(ExitStatus::outputLost);
    }
    return static_cast<int>(status);
}

} // namespace

int main(int argc, char** argv) {
    probe::watchOutput();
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
