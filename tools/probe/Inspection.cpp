#include "Inspection.h"

#include "Quote.h"

#include <storage/sharedlib/Inspect.h>

#include <cstdio>
#include <iostream>
#include <stdexcept>

namespace probe {

namespace {

namespace sl = storage::sharedlib;

std::string hex(std::uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

bool inspect(const std::string& file, sl::ImageInfo& info) {
    sl::Path path;
    try {
        path = sl::Path::fromUtf8(file);
    } catch (const std::invalid_argument& e) {
        std::cerr << "sharedlib-probe: " << oneLine(e.what()) << '\n';
        return false;
    }
    sl::ErrorCode error;
    info = sl::inspectImage(path, error);
    if (error) {
        std::cerr << "sharedlib-probe: cannot read " << inQuotes(file) << ": " << oneLine(error.toString()) << '\n';
        return false;
    }
    return true;
}

} // namespace

ExitStatus printExports(const std::string& file) {
    sl::ImageInfo info;
    if (!inspect(file, info)) {
        return ExitStatus::loadFailed;
    }
    for (const sl::ImageExport& entry : info.exports) {
        std::cout << entry.ordinal << ' ' << (entry.name.empty() ? std::string("-") : inQuotes(entry.name)) << ' ';
        if (entry.forwarder.empty()) {
            std::cout << hex(entry.rva) << '\n';
        } else {
            std::cout << "-> " << inQuotes(entry.forwarder) << '\n';
        }
    }
    return ExitStatus::allFound;
}

ExitStatus printImports(const std::string& file) {
    sl::ImageInfo info;
    if (!inspect(file, info)) {
        return ExitStatus::loadFailed;
    }
    for (const sl::ImageDependency& dependency : info.dependencies) {
        for (const sl::ImportedFunction& function : dependency.functions) {
            std::cout << inQuotes(dependency.dllName) << ' ';
            if (function.byOrdinal) {
                std::cout << '#' << function.ordinal;
            } else {
                std::cout << inQuotes(function.name);
            }
            std::cout << (dependency.delayLoaded ? " delay\n" : "\n");
        }
    }
    return ExitStatus::allFound;
}

ExitStatus printDependencies(const std::string& file, bool restricted) {
    sl::Path path;
    try {
        path = sl::Path::fromUtf8(file);
    } catch (const std::invalid_argument& e) {
        std::cerr << "sharedlib-probe: " << oneLine(e.what()) << '\n';
        return ExitStatus::usageError;
    }
    sl::ErrorCode error;
    const sl::LoadDiagnosis diagnosis =
        sl::diagnoseLoad(path, restricted ? sl::LoadSearch::restricted : sl::LoadSearch::plain, error);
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
        std::cout << '\n';
    }
    std::cout << "why: " << oneLine(diagnosis.text()) << '\n';
    return diagnosis.kind == sl::LoadDiagnosis::Kind::nothingFound ? ExitStatus::allFound : ExitStatus::loadFailed;
}

void explainFailure(const sl::Path& library, bool restricted, const sl::ErrorCode& loadError) {
    sl::ErrorCode error;
    const sl::LoadDiagnosis diagnosis =
        sl::diagnoseLoad(library, restricted ? sl::LoadSearch::restricted : sl::LoadSearch::plain, error);
    // The diagnosis refuses what the loader refused (a relative path under the restricted rules)
    // with the same text: the line above already gave it.
    if (error && error.value() == loadError.value() && error.message() == loadError.message()) {
        std::cerr << "sharedlib-probe: why: the loader turned the path down itself, as above, before any search\n";
        return;
    }
    std::cerr << "sharedlib-probe: why: " << oneLine(error ? "cannot tell: " + error.toString() : diagnosis.text())
              << '\n';
}

} // namespace probe
