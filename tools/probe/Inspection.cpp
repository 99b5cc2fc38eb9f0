#include "Inspection.h"

#include "Quote.h"

#include <storage/sharedlib/Inspect.h>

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

// The diagnosis under the rules of the loader the options choose.
sl::LoadDiagnosis diagnoseAsChosen(const sl::Path& path, const Options& options, sl::ErrorCode& error) {
    if (options.hasSearch) {
        return sl::diagnoseLoad(path, options.search, error);
    }
    return sl::diagnoseLoad(path, options.restricted ? sl::LoadSearch::restricted : sl::LoadSearch::plain, error);
}

// Where the search went for the first DLL missing, a place a line with why it is searched.
void printSearched(const sl::LoadDiagnosis& d) {
    if (d.searchedFolders.empty()) {
        return;
    }
    std::cout << "searched for " << inQuotes(d.chain.empty() ? std::string() : d.chain.back()) << ", in order:\n";
    for (std::size_t i = 0; i < d.searchedFolders.size(); ++i) {
        const sl::SearchedFolder& place = d.searchedFolders[i];
        if (place.folder.empty()) {
            std::cout << "  " << oneLine(d.searched[i]) << '\n';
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
    const sl::LoadDiagnosis diagnosis = diagnoseAsChosen(path, options, error);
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
    printSearched(diagnosis);
    std::cout << "why: " << oneLine(diagnosis.text()) << '\n';
    return diagnosis.kind == sl::LoadDiagnosis::Kind::nothingFound ? ExitStatus::allFound : ExitStatus::loadFailed;
}

void explainFailure(const sl::Path& library, const Options& options) {
    sl::ErrorCode error;
    const sl::LoadDiagnosis found = diagnoseAsChosen(library, options, error);
    std::cerr << "sharedlib-probe: why: " << oneLine(error ? "cannot tell: " + error.toString() : found.text()) << '\n';
}

} // namespace probe
