#pragma once

// Whether a text holds a NUL, which the system would stop reading at and so see another name:
// the check every path and symbol name passes before the system is asked.

#include <boost/config.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace storage::sharedlib::detail {

// Non-zero exactly when one of the units packed into `word` is zero: a borrow only runs on
// from a unit that is zero.
template <class Char, class Word>
constexpr Word zeroUnits(Word word) noexcept {
    constexpr Word lowBits = static_cast<Word>(~Word(0) / static_cast<Word>((1ULL << (8 * sizeof(Char))) - 1));
    constexpr Word highBits = static_cast<Word>(lowBits << (8 * sizeof(Char) - 1));
    return static_cast<Word>((word - lowBits) & ~word & highBits);
}

template <class Word>
Word wordAt(const unsigned char* bytes, std::size_t at) noexcept {
    Word word = 0;
    std::memcpy(&word, bytes + at, sizeof word);
    return word;
}

// Longer texts (paths) in blocks of 16 bytes, the last block overlapping the one before, so
// that there is neither a branch per character nor a tail taken one character at a time: the
// compiler makes each block a vector compare.
// Inline, so that a look-up keeps nothing in registers across a call before the system's.
template <class Char>
BOOST_FORCEINLINE bool containsNulInBlocks(const Char* text, std::size_t size) noexcept {
    using Unit = std::make_unsigned_t<Char>;
    constexpr std::size_t block = 16 / sizeof(Char);
    Unit lanes[block] = {};
    const auto scan = [&lanes](const Char* at) {
        for (std::size_t j = 0; j < block; ++j) {
            lanes[j] |= at[j] == Char() ? static_cast<Unit>(~Unit(0)) : Unit(0);
        }
    };
    const Char* const last = text + size - block;
    for (const Char* at = text; at < last; at += block) {
        scan(at);
    }
    scan(last);
    Unit zero = 0;
    for (const Unit lane : lanes) {
        zero |= lane;
    }
    return zero != 0;
}

// Short texts (names) a word at a time, the last word overlapping the first, so that they
// cost a few instructions and no call.
template <class Char>
inline bool containsNul(const Char* text, std::size_t size) noexcept {
    static_assert(sizeof(Char) == 1 || sizeof(Char) == 2);
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    const std::size_t length = size * sizeof(Char);
    // Names of 9 to 16 bytes, a plain export of a word or two, are the case tested first, in one
    // comparison.
    if (length - (sizeof(std::uint64_t) + 1) < sizeof(std::uint64_t)) {
        using Word = std::uint64_t;
        return (zeroUnits<Char>(wordAt<Word>(bytes, 0)) |
                zeroUnits<Char>(wordAt<Word>(bytes, length - sizeof(Word)))) != 0;
    }
    if (length > 2 * sizeof(std::uint64_t)) {
        return containsNulInBlocks(text, size);
    }
    if (length >= sizeof(std::uint32_t)) {
        using Word = std::uint32_t;
        return (zeroUnits<Char>(wordAt<Word>(bytes, 0)) |
                zeroUnits<Char>(wordAt<Word>(bytes, length - sizeof(Word)))) != 0;
    }
    for (std::size_t i = 0; i < size; ++i) {
        if (text[i] == Char()) {
            return true;
        }
    }
    return false;
}

} // namespace storage::sharedlib::detail
