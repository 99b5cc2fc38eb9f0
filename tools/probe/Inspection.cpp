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
        std::cerr << "sharedlib-probe: " << e.what() << '\n';
        return false;
    }
    sl::ErrorCode error;
    info = sl::inspectImage(path, error);
    if (error) {
        std::cerr << "sharedlib-probe: cannot read " << inQuotes(file) << ": " << error.toString() << '\n';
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

} // namespace probe
