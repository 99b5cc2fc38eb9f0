#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace storage::sharedlib::windows {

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

// Short texts (names) a word at a time, the last word overlapping the first, so that they
// cost a few instructions and no call; longer ones (paths) without a branch per character.
template <class Char>
bool containsNul(const Char* text, std::size_t size) noexcept {
    static_assert(sizeof(Char) == 1 || sizeof(Char) == 2);
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    const std::size_t length = size * sizeof(Char);
    if (length < sizeof(std::uint32_t)) {
        for (std::size_t i = 0; i < size; ++i) {
            if (text[i] == Char()) {
                return true;
            }
        }
        return false;
    }
    if (length <= sizeof(std::uint64_t)) {
        using Word = std::uint32_t;
        return (zeroUnits<Char>(wordAt<Word>(bytes, 0)) |
                zeroUnits<Char>(wordAt<Word>(bytes, length - sizeof(Word)))) != 0;
    }
    if (length <= 2 * sizeof(std::uint64_t)) {
        using Word = std::uint64_t;
        return (zeroUnits<Char>(wordAt<Word>(bytes, 0)) |
                zeroUnits<Char>(wordAt<Word>(bytes, length - sizeof(Word)))) != 0;
    }
    // No early exit: the compiler takes this in vector-wide steps.
    std::make_unsigned_t<Char> zero = 0;
    for (std::size_t i = 0; i < size; ++i) {
        zero |= static_cast<std::make_unsigned_t<Char>>(text[i] == Char());
    }
    return zero != 0;
}

} // namespace storage::sharedlib::windows
