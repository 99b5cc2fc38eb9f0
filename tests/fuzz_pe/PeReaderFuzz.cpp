// The PE reader over arbitrary bytes: whatever the tables claim, it answers or names a fault; it
// answers the same whether the bytes come whole or a few at a time through a narrow window; a read of
// one kind of table gives what the whole read gives of it; under a small budget the result never
// holds more than the budget, however the tables share their texts; and the manifest, read or not,
// changes nothing of the image's answer, and its text gives the manifest reader no trouble.

#include "image/ImageBytes.h"
#include "image/Manifest.h"
#include "image/PeReader.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

namespace sl = storage::sharedlib;

// Hands out at most a few bytes a view, from a copy of its own, so every read past a window's end
// takes the path a file read takes.
class NarrowBytes final : public sl::image::ImageBytes {
public:
    NarrowBytes(const std::uint8_t* data, std::size_t size) : m_data(data, data + size) {}

    std::uint64_t size() const noexcept override { return m_data.size(); }

    std::size_t view(std::uint64_t offset, std::size_t wanted, const std::uint8_t*& bytes) override {
        if (offset >= m_data.size() || wanted > m_data.size() - offset) {
            std::fprintf(stderr, "view of %zu bytes at %llu outside %zu bytes\n", wanted,
                         static_cast<unsigned long long>(offset), m_data.size());
            std::abort();
        }
        m_window.assign(m_data.begin() + static_cast<std::ptrdiff_t>(offset),
                        m_data.begin() + static_cast<std::ptrdiff_t>(offset + std::min<std::size_t>(wanted, 3)));
        bytes = m_window.data();
        return m_window.size();
    }

private:
    std::vector<std::uint8_t> m_data;
    std::vector<std::uint8_t> m_window;
};

bool sameExports(const sl::ImageInfo& a, const sl::ImageInfo& b) {
    if (a.exports.size() != b.exports.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.exports.size(); ++i) {
        const auto& x = a.exports[i];
        const auto& y = b.exports[i];
        if (x.ordinal != y.ordinal || x.name != y.name || x.rva != y.rva || x.forwarder != y.forwarder) {
            return false;
        }
    }
    return true;
}

bool sameImports(const sl::ImageInfo& a, const sl::ImageInfo& b) {
    if (a.dependencies.size() != b.dependencies.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.dependencies.size(); ++i) {
        const auto& x = a.dependencies[i];
        const auto& y = b.dependencies[i];
        if (x.dllName != y.dllName || x.delayLoaded != y.delayLoaded || x.functions.size() != y.functions.size()) {
            return false;
        }
        for (std::size_t j = 0; j < x.functions.size(); ++j) {
            if (x.functions[j].name != y.functions[j].name || x.functions[j].ordinal != y.functions[j].ordinal ||
                x.functions[j].byOrdinal != y.functions[j].byOrdinal) {
                return false;
            }
        }
    }
    return true;
}

bool same(const sl::ImageInfo& a, const sl::ImageInfo& b) {
    return a.machine == b.machine && a.is64Bit == b.is64Bit && a.isDll == b.isDll && sameExports(a, b) &&
           sameImports(a, b);
}

// What the result holds, at least: each entry's size, and each name with its NUL.
std::uint64_t held(const sl::ImageInfo& info) {
    std::uint64_t total = 0;
    for (const auto& e : info.exports) {
        total +=
            sizeof e + (e.name.empty() ? 0 : e.name.size() + 1) + (e.forwarder.empty() ? 0 : e.forwarder.size() + 1);
    }
    for (const auto& d : info.dependencies) {
        total += sizeof d + d.dllName.size() + 1;
        for (const auto& f : d.functions) {
            total += sizeof f + (f.byOrdinal ? 0 : f.name.size() + 1);
        }
    }
    return total;
}

[[noreturn]] void fault(const char* what, const sl::image::ReadResult& a, const sl::image::ReadResult& b) {
    std::fprintf(stderr, "%s\nwhole: %s\nother: %s\n", what, a.problem.c_str(), b.problem.c_str());
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    sl::image::MemoryBytes whole(data, size);
    sl::ImageInfo wholeInfo;
    const sl::image::ReadResult wholeResult = sl::image::readImage(whole, wholeInfo);
    if (wholeResult.outcome != sl::image::ReadOutcome::ok && wholeResult.problem.empty()) {
        std::fprintf(stderr, "a fault without a text\n");
        std::abort();
    }
    NarrowBytes narrow(data, size);
    sl::ImageInfo narrowInfo;
    const sl::image::ReadResult narrowResult = sl::image::readImage(narrow, narrowInfo);
    if (narrowResult.outcome != wholeResult.outcome || narrowResult.problem != wholeResult.problem ||
        !same(wholeInfo, narrowInfo)) {
        fault("the narrow read differs", wholeResult, narrowResult);
    }

    const bool wholeOk = wholeResult.outcome == sl::image::ReadOutcome::ok;
    sl::ImageInfo exportsInfo;
    const sl::image::ReadResult exportsResult =
        sl::image::readImage(whole, exportsInfo, sl::image::ReaderLimits(), sl::ImageTables::exports);
    const bool exportsOk = exportsResult.outcome == sl::image::ReadOutcome::ok;
    // The exports come first in a whole read, so it fails where they do, with the same text.
    if ((wholeOk && (!exportsOk || !sameExports(wholeInfo, exportsInfo) || !exportsInfo.dependencies.empty())) ||
        (!exportsOk && exportsResult.problem != wholeResult.problem)) {
        fault("the exports alone differ", wholeResult, exportsResult);
    }
    sl::ImageInfo importsInfo;
    const sl::image::ReadResult importsResult =
        sl::image::readImage(whole, importsInfo, sl::image::ReaderLimits(), sl::ImageTables::imports);
    const bool importsOk = importsResult.outcome == sl::image::ReadOutcome::ok;
    // Without the exports' share of the budget before them, the imports alone may read where the
    // whole read ran out; never the other way.
    if (wholeOk && (!importsOk || !sameImports(wholeInfo, importsInfo) || !importsInfo.exports.empty())) {
        fault("the imports alone differ", wholeResult, importsResult);
    }

    sl::ImageInfo withManifestInfo;
    sl::image::ManifestRead manifest;
    const sl::image::ReadResult withManifest =
        sl::image::readImage(whole, withManifestInfo, sl::image::ReaderLimits(), sl::ImageTables::all, &manifest);
    sl::image::ManifestRead narrowManifest;
    sl::ImageInfo narrowManifestInfo;
    (void)sl::image::readImage(narrow, narrowManifestInfo, sl::image::ReaderLimits(), sl::ImageTables::all,
                               &narrowManifest);
    if (withManifest.outcome != wholeResult.outcome || withManifest.problem != wholeResult.problem ||
        !same(wholeInfo, withManifestInfo) || manifest.text != narrowManifest.text ||
        manifest.problem != narrowManifest.problem || manifest.text.size() > manifest.maxSize) {
        fault("reading the manifest changes the answer", wholeResult, withManifest);
    }
    const sl::image::ManifestDependencies dependencies = sl::image::manifestDependencies(manifest.text);
    std::size_t named = 0;
    for (const std::string& assembly : dependencies.assemblies) {
        named += assembly.size();
    }
    if (named > 3 * manifest.text.size() + 2 * dependencies.assemblies.size()) {
        fault("the manifest's assemblies hold more than its text", wholeResult, withManifest);
    }

    sl::image::ReaderLimits small;
    small.maxResultBytes = 4096;
    sl::ImageInfo smallInfo;
    const sl::image::ReadResult smallResult = sl::image::readImage(whole, smallInfo, small);
    if (smallResult.outcome == sl::image::ReadOutcome::ok && held(smallInfo) > small.maxResultBytes) {
        fault("the result holds more than the budget", wholeResult, smallResult);
    }
    return 0;
}
