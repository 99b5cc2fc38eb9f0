#include "Inspection.h"

#include "Quote.h"

#include <storage/sharedlib/Inspect.h>
#include <storage/sharedlib/LoadEach.h>

#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <string_view>
#include <unordered_set>

namespace probe {

namespace {

namespace sl = storage::sharedlib;

std::string hex(std::uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

// A long text a listing has printed is printed again as its first bytes and "...": tables that repeat
// one text (a DLL name on each of its functions' lines, a forwarder under many names) cannot multiply
// the output. Texts of ordinary length are printed whole every time.
class Texts {
public:
    // The text whole, unless it is long and this listing has printed it before.
    std::string quoted(std::string_view text) {
        if (text.size() <= wholeUpTo || m_printed.insert(text).second) {
            return inQuotes(text);
        }
        return again(text);
    }

    // The text as on a line after the one that printed it whole.
    static std::string again(std::string_view text) {
        if (text.size() <= wholeUpTo) {
            return inQuotes(text);
        }
        std::size_t cut = shownStart;
        // Not inside a UTF-8 sequence, which is at most four bytes long.
        while (cut > shownStart - 3 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) {
            --cut;
        }
        return inQuotes(text.substr(0, cut)) + "...";
    }

private:
    static constexpr std::size_t wholeUpTo = 256;
    static constexpr std::size_t shownStart = 32;
    // Views of the texts of the listing's ImageInfo, which outlives this.
    std::unordered_set<std::string_view> m_printed;
};

bool inspect(const std::string& file, sl::ImageTables tables, sl::ImageInfo& info) {
    sl::Path path;
    try {
        path = sl::Path::fromUtf8(file);
    } catch (const std::invalid_argument& e) {
        std::cerr << "sharedlib-probe: " << oneLine(e.what()) << '\n';
        return false;
    }
    sl::ErrorCode error;
    info = sl::inspectImage(path, tables, error);
    if (error) {
        std::cerr << "sharedlib-probe: cannot read " << inQuotes(file) << ": " << oneLine(error.toString()) << '\n';
        return false;
    }
    return true;
}

} // namespace

ExitStatus printExports(const std::string& file) {
    sl::ImageInfo info;
    if (!inspect(file, sl::ImageTables::exports, info)) {
        return ExitStatus::loadFailed;
    }
    Texts texts;
    for (const sl::ImageExport& entry : info.exports) {
        std::cout << entry.ordinal << ' ' << (entry.name.empty() ? std::string("-") : texts.quoted(entry.name)) << ' ';
        if (entry.forwarder.empty()) {
            std::cout << hex(entry.rva) << '\n';
        } else {
            std::cout << "-> " << texts.quoted(entry.forwarder) << '\n';
        }
    }
    return ExitStatus::allFound;
}

ExitStatus printImports(const std::string& file) {
    sl::ImageInfo info;
    if (!inspect(file, sl::ImageTables::imports, info)) {
        return ExitStatus::loadFailed;
    }
    Texts texts;
    for (const sl::ImageDependency& dependency : info.dependencies) {
        if (dependency.functions.empty()) {
            continue;
        }
        // Looked up once per DLL, not once per line.
        const std::string first = texts.quoted(dependency.dllName);
        const std::string later = Texts::again(dependency.dllName);
        for (const sl::ImportedFunction& function : dependency.functions) {
            std::cout << (&function == dependency.functions.data() ? first : later) << ' ';
            if (function.byOrdinal) {
                std::cout << '#' << function.ordinal;
            } else {
                std::cout << texts.quoted(function.name);
            }
            std::cout << (dependency.delayLoaded ? " delay\n" : "\n");
        }
    }
    return ExitStatus::allFound;
}

namespace {

// The diagnosis as the options ask for it; false with the reason printed when they cannot be used.
bool diagnose(const sl::Path& path, const Options& options, sl::LoadDiagnosis& diagnosis, sl::ErrorCode& error) {
    sl::DiagnoseOptions settings;
    // The signed-only loader searches as the restricted one does.
    settings.search = options.restricted || options.signedOnly ? sl::LoadSearch::restricted : sl::LoadSearch::plain;
    if (options.systemDirGiven) {
        try {
            settings.systemFolder = sl::Path::fromUtf8(options.systemDir);
        } catch (const std::invalid_argument& e) {
            std::cerr << "sharedlib-probe: --system-dir: " << oneLine(e.what()) << '\n';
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

// Runs the tree's code, only where nothing read from the files stands in the way; false when a DLL
// of the tree failed to load.
bool loadEachInTurn(const sl::LoadDiagnosis& diagnosis, const Options& options, const char* lead) {
    if (!diagnosis.faults.empty()) {
        std::cerr << lead << "not run: the faults found stand in the way first\n";
        return true;
    }
    sl::ErrorCode error;
    const sl::LoadEachResult result =
        sl::loadEach(diagnosis, options.restricted ? sl::LoadSearch::restricted : sl::LoadSearch::plain, error);
    std::cerr << lead << oneLine(error ? "cannot run: " + error.toString() : result.text(diagnosis)) << '\n';
    return error || !result.failed;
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
    if (!diagnose(path, options, diagnosis, error)) {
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
        std::cout << '\n';
    }
    printSystemFolder(diagnosis);
    if (!diagnosis.faults.empty()) {
        std::cout << "faults: " << diagnosis.faults.size() << '\n';
        for (std::size_t i = 0; i < diagnosis.faults.size(); ++i) {
            std::cout << "  " << oneLine(diagnosis.faultBrief(i)) << '\n';
        }
    }
    std::cout << "why: " << oneLine(diagnosis.text()) << '\n';
    if (options.loadEach && !loadEachInTurn(diagnosis, options, "load-each: ")) {
        return ExitStatus::loadFailed;
    }
    return diagnosis.kind == sl::LoadDiagnosis::Kind::nothingFound ? ExitStatus::allFound : ExitStatus::loadFailed;
}

void explainFailure(const sl::Path& library, const Options& options, const sl::ErrorCode& loadError) {
    sl::ErrorCode error;
    sl::LoadDiagnosis diagnosis;
    if (!diagnose(library, options, diagnosis, error)) {
        return;
    }
    // The diagnosis refuses what the loader refused (a relative path under the restricted rules)
    // with the same text: the line above already gave it.
    if (error && error.value() == loadError.value() && error.message() == loadError.message()) {
        std::cerr << "sharedlib-probe: why: the loader turned the path down itself, as above, before any search\n";
        return;
    }
    std::cerr << "sharedlib-probe: why: "
              << oneLine(error ? "cannot tell: " + error.toString() : diagnosis.text(loadError)) << '\n';
    if (options.loadEach && !error) {
        (void)loadEachInTurn(diagnosis, options, "sharedlib-probe: load-each: ");
    }
}

} // namespace probe
