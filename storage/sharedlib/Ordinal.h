#pragma once

// An export's ordinal, for looking a symbol up by number (GetProcAddress with MAKEINTRESOURCEA(n)).
// Its own type, so that no name is ever taken for an ordinal and no number for a name. Ordinals run
// from 1 to 65535; a look-up of any other value fails with 127 before the system is asked.

#include <cstdint>
#include <string>

namespace storage::sharedlib {

class Ordinal {
public:
    constexpr explicit Ordinal(std::uint32_t value) noexcept : m_value(value) {}

    constexpr std::uint32_t value() const noexcept { return m_value; }
    constexpr bool inRange() const noexcept { return m_value >= 1 && m_value <= 0xFFFF; }

    // "#3": how records, error texts, exceptions and the probe name it where a name would go.
    std::string text() const { return '#' + std::to_string(m_value); }

private:
    std::uint32_t m_value;
};

} // namespace storage::sharedlib
