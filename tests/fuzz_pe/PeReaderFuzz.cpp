// The PE reader over arbitrary bytes: whatever the tables claim, it answers or names a fault, and
// it answers the same whether the bytes come whole or a few at a time through a narrow window.

#include "image/ImageBytes.h"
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

bool same(const sl::ImageInfo& a, const sl::ImageInfo& b) {
    if (a.machine != b.machine || a.is64Bit != b.is64Bit || a.isDll != b.isDll ||
        a.exports.size() != b.exports.size() || a.dependencies.size() != b.dependencies.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.exports.size(); ++i) {
        const auto& x = a.exports[i];
        const auto& y = b.exports[i];
        if (x.ordinal != y.ordinal || x.name != y.name || x.rva != y.rva || x.forwarder != y.forwarder) {
            return false;
        }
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
        std::fprintf(stderr, "whole: %s\nnarrow: %s\n", wholeResult.problem.c_str(), narrowResult.problem.c_str());
        std::abort();
    }
    return 0;
}
