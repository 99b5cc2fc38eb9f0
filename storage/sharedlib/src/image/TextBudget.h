#pragma once

// What a walk over hostile files may take in and hand out: every text and entry counted each time it
// is taken from a file or made for the result, so that nothing a file shares between its entries
// (one name behind many imports, one forwarder behind many exports) multiplies past a bound that
// grows with the bytes actually read. Folder listings count against the fixed limit alone.

#include <cstdint>

namespace storage::sharedlib::image {

class TextBudget {
public:
    // What keeping one entry costs beyond its text.
    static constexpr std::uint64_t entryCost = 32;
    static constexpr std::uint64_t base = std::uint64_t{1} << 20;
    static constexpr std::uint64_t perByteRead = 16;

    explicit TextBudget(std::uint64_t limit) noexcept : m_limit(limit) {}

    void read(std::uint64_t bytes) noexcept { m_read += bytes; }
    // False once either bound is passed, and from then on.
    bool take(std::uint64_t textBytes) noexcept {
        m_text += textBytes + entryCost;
        return !exhausted();
    }
    bool takeForFolders(std::uint64_t textBytes) noexcept {
        m_folders += textBytes + entryCost;
        return !exhausted();
    }

    bool exhausted() const noexcept { return m_text + m_folders > m_limit || m_text > base + perByteRead * m_read; }
    std::uint64_t limit() const noexcept { return m_limit; }
    std::uint64_t bytesRead() const noexcept { return m_read; }
    // The text counted against the bound that grows with what was read.
    std::uint64_t fileText() const noexcept { return m_text; }

private:
    std::uint64_t m_limit;
    std::uint64_t m_read = 0;
    std::uint64_t m_text = 0;
    std::uint64_t m_folders = 0;
};

} // namespace storage::sharedlib::image
