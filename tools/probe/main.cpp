// sharedlib-probe: loads a library the way the product does and looks symbols up in it.

#include "Inspection.h"
#include "Options.h"
#include "Quote.h"
#include "TraceView.h"

#include <storage/sharedlib/DllDirectory.h>
#include <storage/sharedlib/Loaders.h>
#include <storage/sharedlib/Location.h>
#include <storage/sharedlib/SharedLibrary.h>
#include <storage/sharedlib/SharedLibraryException.h>

#include <foundation/log/DiagnosticLogger.h>

#include <boost/exception/diagnostic_information.hpp>

#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace sl = storage::sharedlib;
using probe::ExitStatus;
using probe::inQuotes;
using probe::oneLine;
using probe::Options;

void enableTracing(const Options& options) {
    namespace levels = foundation::log::levels;
    const char* channel = options.hasSearch    ? sl::searchFlagsChannel
                          : options.restricted ? sl::restrictedSearchChannel
                                               : sl::dynamicLoaderImplChannel;
    foundation::log::setLevelMask(channel, levels::input | levels::output | levels::trace);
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
std::string fileOrError(const sl::Path& file, const sl::ErrorCode& error) {
    return error ? "? (" + oneLine(error.toString()) + ")" : inQuotes(file.utf8());
}

ExitStatus lookUp(const sl::SharedLibrary& library, const Options& options) {
    ExitStatus status = ExitStatus::allFound;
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
        std::cout << inQuotes(name) << ' ';
        if (error) {
            std::cout << oneLine(error.toString()) << '\n';
            status = ExitStatus::symbolMissing;
        } else {
            std::cout << address;
            if (options.where) {
                sl::ErrorCode whereError;
                const sl::Path file = sl::locationOf(address, whereError);
                std::cout << " in " << fileOrError(file, whereError);
            }
            std::cout << '\n';
        }
    }
    return status;
}

// False, after saying why, for a text that is not UTF-8.
bool toPath(const std::string& text, sl::Path& path) {
    try {
        path = sl::Path::fromUtf8(text);
        return true;
    } catch (const std::invalid_argument& e) {
        std::cerr << "sharedlib-probe: " << oneLine(e.what()) << '\n';
        return false;
    }
}

std::shared_ptr<sl::DynamicLoader> chosenLoader(const Options& options) {
    if (options.hasSearch) {
        return sl::searchFlagsLoader(options.search);
    }
    return options.restricted ? sl::restrictedSearchLoader() : sl::defaultLoader();
}

// The --dll-dir folders, each in the search until the probe is done with LIBRARY; allFound when
// every one was added, else the status to exit with, after saying why.
ExitStatus addFolders(const Options& options, std::vector<sl::DllDirectory>& folders) {
    for (const std::string& folder : options.dllDirs) {
        sl::Path path;
        if (!toPath(folder, path)) {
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
            std::cerr << "sharedlib-probe: cannot add DLL folder " << inQuotes(folder) << ": "
                      << oneLine(error.toString()) << '\n';
            return ExitStatus::loadFailed;
        }
    }
    return ExitStatus::allFound;
}

ExitStatus run(const Options& options) {
    // Each result line leaves at once, so a pipe gets results and records in the order they happened.
    std::cout << std::unitbuf;
    if (options.trace) {
        enableTracing(options);
    }
    sl::Path path;
    if (!toPath(options.library, path)) {
        return ExitStatus::usageError;
    }
    // Declared before the library, so the folders stay in the search until it is closed.
    std::vector<sl::DllDirectory> folders;
    if (const ExitStatus added = addFolders(options, folders); added != ExitStatus::allFound) {
        return added;
    }
    const auto loader = chosenLoader(options);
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
    if (error) {
        std::cerr << "sharedlib-probe: cannot load " << inQuotes(options.library) << ": " << oneLine(error.toString())
                  << '\n';
        probe::explainFailure(path, options);
        return ExitStatus::loadFailed;
    }
    if (options.where) {
        sl::ErrorCode whereError;
        const sl::Path file = library.location(whereError);
        std::cout << "loaded " << inQuotes(options.library) << " from " << fileOrError(file, whereError) << '\n';
    }
    const ExitStatus status = lookUp(library, options);
    if (options.detach) {
        library.detach();
    }
    library.close();
    return status;
}

ExitStatus runOrReport(const Options& options) {
    try {
        if (!options.exportsFile.empty()) {
            return probe::printExports(options.exportsFile);
        }
        if (!options.importsFile.empty()) {
            return probe::printImports(options.importsFile);
        }
        if (!options.depsFile.empty()) {
            // The folders stay in the search while the tree is read, as they would for a load.
            std::vector<sl::DllDirectory> folders;
            if (const ExitStatus added = addFolders(options, folders); added != ExitStatus::allFound) {
                return added;
            }
            return probe::printDependencies(options.depsFile, options);
        }
        return run(options);
    } catch (const std::exception& e) {
        std::cerr << "sharedlib-probe: " << oneLine(e.what()) << '\n';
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
