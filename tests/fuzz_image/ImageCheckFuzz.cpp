// The stand-in's image check over arbitrary file contents: whatever the headers claim, every read
// stays inside the file, and a verdict of truncated names a size the file does not have.
#include "ImageCheck.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct File {
    const std::uint8_t* data;
    std::size_t size;
};

bool readAt(void* source, void* buffer, std::size_t length, std::uint64_t offset) noexcept {
    const auto* file = static_cast<const File*>(source);
    if (offset > file->size || length > file->size - offset) {
        std::fprintf(stderr, "read of %zu bytes at %llu outside a file of %zu bytes\n", length,
                     static_cast<unsigned long long>(offset), file->size);
        std::abort();
    }
    std::memcpy(buffer, file->data + offset, length);
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    File file{data, size};
    const kernel32::detail::ImageFacts facts = kernel32::detail::checkImage(size, readAt, &file);
    if (facts.image == kernel32::detail::Image::Truncated && facts.needed <= size) {
        std::fprintf(stderr, "truncated, yet the image needs only %llu of %zu bytes\n",
                     static_cast<unsigned long long>(facts.needed), size);
        std::abort();
    }
    return 0;
}
