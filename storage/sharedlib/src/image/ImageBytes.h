#pragma once

// The bytes a reader of an untrusted file sees: a size, and short views of what lies inside it.
// A view is valid until the next call; callers check each range against size() first.

#include <cstddef>
#include <cstdint>

namespace storage::sharedlib::image {

class ImageBytes {
public:
    virtual ~ImageBytes() = default;

    virtual std::uint64_t size() const noexcept = 0;

    // Between 1 and `wanted` bytes at `offset` (which is below size(), as is offset + wanted),
    // as many as are at hand; 0 when the file could not be read there.
    virtual std::size_t view(std::uint64_t offset, std::size_t wanted, const std::uint8_t*& bytes) = 0;
};

// Bytes already in memory (a mapped file, a fuzzer's input, a test's table).
class MemoryBytes final : public ImageBytes {
public:
    MemoryBytes(const std::uint8_t* data, std::size_t size) noexcept : m_data(data), m_size(size) {}

    std::uint64_t size() const noexcept override { return m_size; }

    std::size_t view(std::uint64_t offset, std::size_t wanted, const std::uint8_t*& bytes) override {
        bytes = m_data + offset;
        return wanted;
    }

private:
    const std::uint8_t* m_data;
    std::size_t m_size;
};

} // namespace storage::sharedlib::image
