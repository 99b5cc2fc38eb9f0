/*
 * Turns the command line into an Options and builds the --help text, both from three constant
 * tables: plain flags, options that take a value, and options that take a FILE. parse() walks the
 * words once, finds each option's row and lets that row store its effect in the Options. Only
 * after the last word does it check which options go together, so their order on the line does not
 * matter. The first problem found ends the parse with a message, and the Options may then be
 * partly filled. usage() lays out the same rows, so a new row shows up in the help by itself.
 */
#include "Options.h"

#include <string>
#include <string_view>

namespace probe {

namespace {

// An option that stands alone, with no word after it.
struct OptionSpec {
    // Holds the leading dashes too and is compared with the whole word, so "--trace=1" matches no
    // row.
    std::string_view name;
    // Lines of the --help text; the first one follows the name.
    std::string_view help;
    // A plain function pointer: the table's lambdas capture nothing, so they convert to it and the
    // table can be constexpr.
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
    {"--throw",
     "use the throwing forms and print what the exception carries\n(code, message, library, symbol; after a failed "
     "load,\nwhat stands in its way)",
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
    {"--signed",
     "load through signedOnlyLoader(): only if LIBRARY's Authenticode signature,\n"
     "and its dependencies', verifies (never off Windows, which has no Authenticode)",
     [](Options& o) { o.signedOnly = true; }},
    {"--load-each",
     "after a failed load, or with --deps, load the DLLs of the tree one at a time\n"
     "in the order the system initialises them, through the loader the options\n"
     "choose (--signed checks each first), and name the first whose\n"
     "initialisation fails: this RUNS their DllMain and constructors",
     [](Options& o) { o.loadEach = true; }},
    {"--json",
     "one JSON document on standard output instead of lines, for a load,\n"
     "--exports, --imports or --deps; its form is in docs/probe-json.md",
     [](Options& o) { o.json = true; }},
    {"--all", "with --deps, also the DLLs this process has already loaded, which the\ntree leaves out",
     [](Options& o) { o.allDlls = true; }},
    {"--missing", "with --deps, only the chains from FILE to each fault", [](Options& o) { o.onlyMissing = true; }},
    {"--help", "show this text", [](Options& o) { o.help = true; }},
    {"--version", "show the library's version", [](Options& o) { o.version = true; }},
};

// Options followed by a FILE: each reads the file without loading it, instead of LIBRARY.
struct FileOptionSpec {
    std::string_view name;
    std::string_view help;
    // The member that receives FILE, so one piece of code in parse() serves each row.
    std::string Options::*file;
};

// A new row needs more than its line here: parse() names the three file members one by one when it
// checks that only one is given and when it works out readsFile.
constexpr FileOptionSpec fileOptionTable[] = {
    {"--exports",
     "print FILE's exports without loading it, in ordinal order, one a line:\n"
     "ORDINAL \"NAME\" 0xRVA, with - for no name, or -> \"FORWARDER\" for the RVA",
     &Options::exportsFile},
    {"--imports",
     "print the functions FILE imports without loading it, one a line:\n"
     "\"DLL\" \"NAME\" or \"DLL\" #ORDINAL, then \" delay\" when delay-loaded; in both\n"
     "listings a text over 256 bytes printed before comes again as \"ITS START\"...",
     &Options::importsFile},
    {"--deps",
     "print FILE's dependency tree as the loader would resolve it (the restricted\n"
     "rules with --restricted, the flags with --search, with the --dll-dir folders\n"
     "added), marking missing DLLs and functions they lack, then every fault, one\n"
     "a line, and the folders searched for the first DLL missing, each with why\n"
     "it is searched",
     &Options::depsFile},
};

// Options followed by a value of their own: each checks its value and takes it.
struct ValueOptionSpec {
    std::string_view name;
    // The placeholder shown after the name in the help, and the word that ends the "needs a ..."
    // message when the value is missing.
    std::string_view value;
    std::string_view help;
    // Returns false only after setting `problem`, because parse() hands that text on unchanged.
    bool (*apply)(Options&, std::string_view value, std::string& problem);
    // An empty value means something ("" for --system-dir: check none).
    bool emptyAllowed = false;
};

namespace sl = storage::sharedlib;

struct SearchFlagName {
    std::string_view name;
    sl::SearchFlags flag;
};

// The names --search accepts. The message for an unknown name lists them from here, but the
// --search help text spells them out by hand, so a new name has to be added there as well.
constexpr SearchFlagName searchFlagNames[] = {
    {"standard", sl::SearchFlags::standard},        {"altered-search-path", sl::SearchFlags::alteredSearchPath},
    {"dll-load-dir", sl::SearchFlags::dllLoadDir},  {"application-dir", sl::SearchFlags::applicationDir},
    {"user-dirs", sl::SearchFlags::userDirs},       {"system32", sl::SearchFlags::system32},
    {"default-dirs", sl::SearchFlags::defaultDirs},
};

// Flags the library refuses together are not the parser's to judge: the load shows what it says.
bool applySearch(Options& options, std::string_view list, std::string& problem) {
    // A second list is refused rather than merged with the first or put in its place.
    if (options.hasSearch) {
        problem = "--search given twice";
        return false;
    }
    sl::SearchFlags flags = sl::SearchFlags::standard;
    // Takes one name per turn. For "user-dirs,system32" the comma is at 9, the name is the first 9
    // characters, and dropping 10 leaves "system32", which has no comma and ends the loop. An
    // empty piece, as after the comma in "system32,", matches no entry and is reported as an
    // unknown flag.
    for (;;) {
        const std::size_t comma = list.find(',');
        // Without a comma the count is npos, and substr then takes all that is left.
        const std::string_view name = list.substr(0, comma);
        const SearchFlagName* known = nullptr;
        for (const SearchFlagName& entry : searchFlagNames) {
            if (entry.name == name) {
                known = &entry;
            }
        }
        if (known == nullptr) {
            problem = "unknown search flag \"" + std::string(name) + "\" (known:";
            for (const SearchFlagName& entry : searchFlagNames) {
                problem += ' ';
                problem += entry.name;
            }
            problem += ')';
            return false;
        }
        flags |= known->flag;
        if (comma == std::string_view::npos) {
            break;
        }
        list.remove_prefix(comma + 1);
    }
    // Stored only once each name is known, so a refused list leaves the options as they were.
    options.hasSearch = true;
    options.search = flags;
    return true;
}

// May run several times; the folders keep the order of the command line. It cannot fail, and takes
// `problem` only to fit the table's function type.
bool applyDllDir(Options& options, std::string_view folder, std::string& /*problem*/) {
    options.dllDirs.emplace_back(folder);
    return true;
}

// An empty NAME does not get this far: parse() refuses an empty value unless the row sets
// emptyAllowed.
bool applyWho(Options& options, std::string_view name, std::string& problem) {
    if (options.hasWho) {
        problem = "--who given twice";
        return false;
    }
    options.hasWho = true;
    options.who = name;
    return true;
}

// The flag is what tells an empty folder given on purpose from no --system-dir at all; systemDir
// is empty in both cases. When the option is repeated, the last folder stands.
bool applySystemDir(Options& options, std::string_view folder, std::string& /*problem*/) {
    options.systemDirGiven = true;
    options.systemDir = folder;
    return true;
}

// Repeatable, and it implies --signed.
bool applySigner(Options& options, std::string_view thumbprint, std::string& /*problem*/) {
    options.signers.emplace_back(thumbprint);
    // Because of this, parse()'s later checks on signedOnly cover --signer too: with --restricted
    // or --search it is refused just as --signed is.
    options.signedOnly = true;
    return true;
}

constexpr ValueOptionSpec valueOptionTable[] = {
    {"--search", "LIST",
     "load through searchFlagsLoader() with the LoadLibraryExW flags in LIST,\n"
     "separated by commas: standard, altered-search-path, dll-load-dir,\n"
     "application-dir, user-dirs, system32, default-dirs",
     &applySearch},
    {"--dll-dir", "DIR",
     "add DIR to the DLL search (AddDllDirectory) while LIBRARY is loaded or\n"
     "--deps reads FILE; may be given more than once. Searched with user-dirs or\n"
     "default-dirs, and by --restricted for an absolute LIBRARY",
     &applyDllDir},
    {"--signer", "THUMBPRINT",
     "with --signed, only a signer whose certificate has this SHA-1\n"
     "thumbprint (40 hexadecimal digits; may be given more than once)",
     &applySigner},
    {"--who", "NAME",
     "with --deps, only the chains from FILE to each DLL that imports NAME\n"
     "(case aside, as the system compares module names), and which DLLs those are",
     &applyWho},
    {"--system-dir", "DIR",
     "check system DLLs against DIR, a Windows System32 (for a Windows DLL checked\n"
     "on Linux: Wine's 64-bit PE folder, found by itself when Wine is installed);\n"
     "\"\" checks none",
     &applySystemDir, true},
};

// Wide enough for "--exports FILE" and two blanks.
constexpr std::size_t helpColumn = 18;

// The pointer leads into a constant table and stays valid for the whole run. Null is no error
// here: parse() goes on to the plain flags.
const ValueOptionSpec* findValueOption(std::string_view name) {
    for (const ValueOptionSpec& option : valueOptionTable) {
        if (option.name == name) {
            return &option;
        }
    }
    return nullptr;
}

const FileOptionSpec* findFileOption(std::string_view name) {
    for (const FileOptionSpec& option : fileOptionTable) {
        if (option.name == name) {
            return &option;
        }
    }
    return nullptr;
}

// Appends one option to the help. "--trace" ends at column 9 and is padded with 9 blanks;
// "--exports FILE" ends at 16, which leaves exactly two blanks and still fits; "--system-dir DIR"
// ends at 18, so its text starts on the next line.
void appendHelp(std::string& text, std::string_view name, std::string_view help) {
    text += "  ";
    text += name;
    std::size_t column = 2 + name.size();
    // A name that leaves fewer than two blanks before the help column gets its text on the lines below.
    if (column + 2 > helpColumn) {
        text += '\n';
        column = 0;
    }
    for (;;) {
        // The subtraction is unsigned and must not go below zero: column is at most 16 here, since
        // a longer name has reset it to 0 above.
        text.append(helpColumn - column, ' ');
        // A newline is added after the last piece as well, so a help text carries none at its end;
        // one there would print an extra line of blanks.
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
        // Only the first "--" is dropped; a second one is an operand like any other word.
        if (!optionsEnded && arg == "--") {
            optionsEnded = true;
            continue;
        }
        // A lone "-" is an operand, as elsewhere.
        if (!optionsEnded && arg.size() > 1 && arg[0] == '-') {
            if (const FileOptionSpec* fileOption = findFileOption(arg)) {
                // The next word is taken as FILE whatever it looks like, even when it starts with
                // a dash.
                if (i + 1 >= argc) {
                    problem = std::string(arg) + " needs a FILE";
                    return false;
                }
                // A file member that is not empty means its option was given, so the same option
                // twice is refused here too.
                if (!options.exportsFile.empty() || !options.importsFile.empty() || !options.depsFile.empty()) {
                    problem = "only one of --exports, --imports and --deps at a time";
                    return false;
                }
                // The increment also moves the loop past FILE, which would otherwise be read again
                // as an operand.
                options.*(fileOption->file) = argv[++i];
                // An empty name has to be refused, because the checks after the loop would take it
                // for an option not given.
                if ((options.*(fileOption->file)).empty()) {
                    problem = std::string(arg) + " needs a FILE";
                    return false;
                }
                continue;
            }
            if (const ValueOptionSpec* valueOption = findValueOption(arg)) {
                // The count is tested first, so the value is looked at only when there is one.
                // `--system-dir ""` passes through emptyAllowed.
                if (i + 1 >= argc || (argv[i + 1][0] == '\0' && !valueOption->emptyAllowed)) {
                    problem = std::string(arg) + " needs a " + std::string(valueOption->value);
                    return false;
                }
                if (!valueOption->apply(options, argv[++i], problem)) {
                    return false;
                }
                continue;
            }
            // The last of the three tables, so a word not found here is no option at all.
            const OptionSpec* option = findOption(arg);
            if (option == nullptr) {
                problem = "unknown option " + std::string(arg) + " (a symbol that starts with '-' goes after --)";
                return false;
            }
            option->apply(options);
            continue;
        }
        // Tested by the flag and not by the text, so an empty first operand still counts as
        // LIBRARY and the next one becomes a symbol.
        if (!options.hasLibrary) {
            options.library = arg;
            options.hasLibrary = true;
        } else {
            options.symbols.emplace_back(arg);
        }
    }
    if (options.signedOnly && options.restricted) {
        problem = "--signed loads as --restricted does: give one of them";
        return false;
    }
    const bool readsFile = !options.exportsFile.empty() || !options.importsFile.empty() || !options.depsFile.empty();
    // A stray operand ends up here: in "--exports a.dll name" the word "name" was taken as
    // LIBRARY.
    if (readsFile && options.hasLibrary) {
        problem = "--exports, --imports and --deps read FILE instead of loading a LIBRARY";
        return false;
    }
    // --deps is left out of this test on purpose, since both options shape how it resolves the
    // tree.
    if ((!options.exportsFile.empty() || !options.importsFile.empty()) &&
        (options.hasSearch || !options.dllDirs.empty())) {
        problem = "--search and --dll-dir shape a load or --deps; --exports and --imports do not follow them";
        return false;
    }
    if (options.hasSearch && (options.restricted || options.signedOnly)) {
        // At most one of the two can be set by now, as the pair was refused above, so the message
        // names the loader that was chosen.
        problem = std::string(options.restricted ? "--restricted" : "--signed") +
                  " and --search choose different loaders; give one";
        return false;
    }
    if ((options.allDlls || options.onlyMissing || options.hasWho) && options.depsFile.empty()) {
        problem = "--all, --missing and --who choose what --deps shows; give --deps FILE";
        return false;
    }
    if (options.onlyMissing && options.hasWho) {
        problem = "--missing and --who each choose the chains --deps shows; give one";
        return false;
    }
    // --help and --version excuse only the missing LIBRARY; the conflicts above are refused even
    // when one of them is given.
    if (!options.hasLibrary && !readsFile && !options.help && !options.version) {
        problem = "no LIBRARY given";
        return false;
    }
    return true;
}

std::string usage() {
    std::string text = "usage: sharedlib-probe [OPTION...] [--] LIBRARY [SYMBOL...]\n"
                       "       sharedlib-probe {--exports|--imports} FILE\n"
                       "       sharedlib-probe [--restricted|--search LIST] [--dll-dir DIR...]\n"
                       "                       [--system-dir DIR] [--all] [--missing|--who NAME] --deps FILE\n"
                       "\n"
                       "Loads LIBRARY through the library's default loader and looks up each SYMBOL,\n"
                       "printing one line per symbol: its name in quotes, then its address or the error.\n"
                       "A SYMBOL #N (such as #3) is the export with ordinal N.\n"
                       "Options may come anywhere; after -- every word is LIBRARY or a SYMBOL.\n"
                       "\n";
    for (const OptionSpec& option : optionTable) {
        appendHelp(text, option.name, option.help);
    }
    for (const ValueOptionSpec& option : valueOptionTable) {
        // The joined name is a temporary that lives until the call returns, which is enough
        // because appendHelp() copies it into the text.
        appendHelp(text, std::string(option.name) + " " + std::string(option.value), option.help);
    }
    for (const FileOptionSpec& option : fileOptionTable) {
        appendHelp(text, std::string(option.name) + " FILE", option.help);
    }
    // These numbers are written by hand and have to be kept in step with ExitStatus in Options.h.
    text += "\n"
            "Exit status: 0 every symbol found, 1 a symbol missing, 2 LIBRARY not loaded\n"
            "(or FILE not readable as a PE image: the reader's error says what is wrong),\n"
            "64 a usage error, 74 standard output or standard error could not be written,\n"
            "141 their reader went away (a broken pipe), as SIGPIPE ends a program on Linux.\n"
            "--deps exits 0 when nothing stands in the way of loading FILE, else 2 (with\n"
            "--load-each, also 2 when a DLL of the tree fails its initialisation).\n";
    return text;
}

} // namespace probe
