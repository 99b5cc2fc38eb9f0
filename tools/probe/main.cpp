// sharedlib-probe: loads a library the way the product does and looks symbols up in it.

#include <storage/sharedlib/Loaders.h>
#include <storage/sharedlib/Location.h>
#include <storage/sharedlib/SharedLibrary.h>
#include <storage/sharedlib/SharedLibraryException.h>

#include <foundation/log/DiagnosticLogger.h>

#include <boost/exception/diagnostic_information.hpp>

#include <iostream>
#include <string>
#include <vector>

namespace {

namespace sl = storage::sharedlib;

constexpr int allFound = 0;
constexpr int symbolMissing = 1;
constexpr int loadFailed = 2;
constexpr int usageError = 64;

const char* const usage = "usage: sharedlib-probe [--trace] [--throw] [--detach] [--where] [--restricted] LIBRARY [SYMBOL...]\n"
                          "\n"
                          "Loads LIBRARY through the library's default loader and looks up each SYMBOL,\n"
                          "printing its address or the error.\n"
                          "\n"
                          "  --trace    print the loader's records (input, output, trace) to standard error;\n"
                          "             KX_LOG_LEVELS does the same without the flag\n"
                          "  --throw    use the throwing forms and print the full exception on failure\n"
                          "  --detach   keep LIBRARY loaded when the probe lets go of it\n"
                          "  --where    print the file the system mapped for LIBRARY, and the file of\n"
                          "             the module that holds each symbol found\n"
                          "  --restricted  load through restrictedSearchLoader(): no current folder or PATH\n"
                          "             search, relative paths with a folder part refused\n"
                          "  --help     show this text\n"
                          "  --version  show the library's version\n"
                          "\n"
                          "Exit status: 0 every symbol found, 1 a symbol missing, 2 LIBRARY not loaded,\n"
                          "64 a usage error.\n";

struct Options {
    bool trace = false;
    bool throwing = false;
    bool detach = false;
    bool where = false;
    bool restricted = false;
    bool hasLibrary = false;
    std::string library;
    std::vector<std::string> symbols;
};

void enableTracing(const Options& options) {
    namespace levels = foundation::log::levels;
    foundation::log::setLevelMask(options.restricted ? sl::restrictedSearchChannel
                                                     : "storage::sharedlib::windows::DynamicLoaderImpl",
                                  levels::input | levels::output | levels::trace);
    // The sink the environment variable switches on, so the flag and the variable print the same.
    foundation::log::ensureConsoleSink();
}

// A failure to tell where only costs the line its file; the exit status is the look-ups' alone.
std::string fileOrError(const sl::Path& file, const sl::ErrorCode& error) {
    return error ? "? (" + error.toString() + ")" : file.utf8();
}

int lookUp(const sl::SharedLibrary& library, const Options& options) {
    int status = allFound;
    for (const std::string& name : options.symbols) {
        void* address = nullptr;
        if (options.throwing) {
            try {
                address = library.findSymbol(name);
            } catch (const sl::SharedLibraryException& e) {
                std::cout << name << ' ' << e.getErrorCode().toString() << '\n';
                std::cerr << boost::diagnostic_information(e);
                status = symbolMissing;
                continue;
            }
        } else {
            sl::ErrorCode error;
            address = library.findSymbol(name, error);
            if (error) {
                std::cout << name << ' ' << error.toString() << '\n';
                status = symbolMissing;
                continue;
            }
        }
        std::cout << name << ' ' << address;
        if (options.where) {
            sl::ErrorCode error;
            const sl::Path file = sl::locationOf(address, error);
            std::cout << " in " << fileOrError(file, error);
        }
        std::cout << '\n';
    }
    return status;
}

int run(const Options& options) {
    if (options.trace) {
        enableTracing(options);
    }
    sl::Path path;
    try {
        path = sl::Path::fromUtf8(options.library);
    } catch (const std::invalid_argument& e) {
        std::cerr << "sharedlib-probe: " << e.what() << '\n';
        return usageError;
    }
    const auto loader = options.restricted ? sl::restrictedSearchLoader() : sl::defaultLoader();
    sl::SharedLibrary library;
    if (options.throwing) {
        try {
            library = sl::SharedLibrary::load(path, loader);
        } catch (const sl::SharedLibraryException& e) {
            std::cerr << "sharedlib-probe: cannot load " << options.library << ": " << e.getErrorCode().toString()
                      << '\n'
                      << boost::diagnostic_information(e);
            return loadFailed;
        }
    } else {
        sl::ErrorCode error;
        library = sl::SharedLibrary::load(path, error, loader);
        if (error) {
            std::cerr << "sharedlib-probe: cannot load " << options.library << ": " << error.toString() << '\n';
            return loadFailed;
        }
    }
    if (options.where) {
        sl::ErrorCode error;
        const sl::Path file = library.location(error);
        std::cout << "loaded " << options.library << " from " << fileOrError(file, error) << '\n';
    }
    const int status = lookUp(library, options);
    if (options.detach) {
        library.detach();
    }
    library.close();
    return status;
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    bool optionsDone = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (!optionsDone && arg == "--help") {
            std::cout << usage;
            return allFound;
        }
        if (!optionsDone && arg == "--version") {
            std::cout << "sharedlib-probe " << KX_VERSION << '\n';
            return allFound;
        }
        if (!optionsDone && arg == "--trace") {
            options.trace = true;
        } else if (!optionsDone && arg == "--throw") {
            options.throwing = true;
        } else if (!optionsDone && arg == "--detach") {
            options.detach = true;
        } else if (!optionsDone && arg == "--where") {
            options.where = true;
        } else if (!optionsDone && arg == "--restricted") {
            options.restricted = true;
        } else if (!optionsDone && arg == "--") {
            optionsDone = true;
        } else if (!optionsDone && arg.size() > 1 && arg[0] == '-') {
            std::cerr << "sharedlib-probe: unknown option " << arg << "\n\n" << usage;
            return usageError;
        } else if (!options.hasLibrary) {
            options.library = arg;
            options.hasLibrary = true;
            optionsDone = true;
        } else {
            options.symbols.push_back(arg);
        }
    }
    if (!options.hasLibrary) {
        std::cerr << "sharedlib-probe: no LIBRARY given\n\n" << usage;
        return usageError;
    }
    try {
        return run(options);
    } catch (const std::exception& e) {
        std::cerr << "sharedlib-probe: " << e.what() << '\n';
        return loadFailed;
    }
}
