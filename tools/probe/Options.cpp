#include "Options.h"

#include <string_view>

namespace probe {

namespace {

struct OptionSpec {
    std::string_view name;
    // Lines of the --help text; the first one follows the name.
    std::string_view help;
    void (*apply)(Options&);
};

// One row per option: the parser and --help both read it.
constexpr OptionSpec optionTable[] = {
    {"--trace",
     "print each call the loader makes to standard error, readably: its name,\n"
     "then \"in\" its arguments and \"out\" its results",
     [](Options& o) { o.trace = true; }},
    {"--trace-exact",
     "print the loader's records exactly as a log gets them: [trace] and [exit]\n"
     "when a call begins and ends, [input] its arguments, [output] its results;\n"
     "KX_LOG_LEVELS does the same without the flag",
     [](Options& o) { o.trace = o.traceExact = true; }},
    {"--throw", "use the throwing forms and print what the exception carries\n(code, message, library, symbol)",
     [](Options& o) { o.throwing = true; }},
    {"--verbose", "with --throw, also print Boost's full diagnostic information", [](Options& o) { o.verbose = true; }},
    {"--detach", "keep LIBRARY loaded when the probe lets go of it", [](Options& o) { o.detach = true; }},
    {"--where",
     "print the file the system mapped for LIBRARY, and the file of the\nmodule that holds each symbol found",
     [](Options& o) { o.where = true; }},
    {"--restricted",
     "load through restrictedSearchLoader(): no current folder or PATH search,\n"
     "relative paths with a folder part refused",
     [](Options& o) { o.restricted = true; }},
    {"--help", "show this text", [](Options& o) { o.help = true; }},
    {"--version", "show the library's version", [](Options& o) { o.version = true; }},
};

constexpr std::size_t helpColumn = 16;

const OptionSpec* findOption(std::string_view name) {
    for (const OptionSpec& option : optionTable) {
        if (option.name == name) {
            return &option;
        }
    }
    return nullptr;
}

} // namespace

bool parse(int argc, char** argv, Options& options, std::string& problem) {
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (!optionsEnded && arg == "--") {
            optionsEnded = true;
            continue;
        }
        // A lone "-" is an operand, as elsewhere.
        if (!optionsEnded && arg.size() > 1 && arg[0] == '-') {
            const OptionSpec* option = findOption(arg);
            if (option == nullptr) {
                problem = "unknown option " + std::string(arg) + " (a symbol that starts with '-' goes after --)";
                return false;
            }
            option->apply(options);
            continue;
        }
        if (!options.hasLibrary) {
            options.library = arg;
            options.hasLibrary = true;
        } else {
            options.symbols.emplace_back(arg);
        }
    }
    if (!options.hasLibrary && !options.help && !options.version) {
        problem = "no LIBRARY given";
        return false;
    }
    return true;
}

std::string usage() {
    std::string text = "usage: sharedlib-probe [OPTION...] [--] LIBRARY [SYMBOL...]\n"
                       "\n"
                       "Loads LIBRARY through the library's default loader and looks up each SYMBOL,\n"
                       "printing one line per symbol: its name in quotes, then its address or the error.\n"
                       "Options may come anywhere; after -- every word is LIBRARY or a SYMBOL.\n"
                       "\n";
    for (const OptionSpec& option : optionTable) {
        text += "  ";
        text += option.name;
        std::string_view help = option.help;
        std::size_t column = 2 + option.name.size();
        for (;;) {
            text.append(column < helpColumn ? helpColumn - column : 1, ' ');
            const std::size_t lineEnd = help.find('\n');
            text += help.substr(0, lineEnd);
            text += '\n';
            if (lineEnd == std::string_view::npos) {
                break;
            }
            help.remove_prefix(lineEnd + 1);
            column = 0;
        }
    }
    text += "\n"
            "Exit status: 0 every symbol found, 1 a symbol missing, 2 LIBRARY not loaded,\n"
            "64 a usage error, 74 standard output or standard error could not be written.\n";
    return text;
}

} // namespace probe
