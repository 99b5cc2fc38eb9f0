#pragma once

// The one place where text changes encoding: UTF-8, UTF-16 and UTF-32, with a strict
// policy (stop at the first ill-formed unit and say where) and replacing ones (U+FFFD).
// A character type of 2 bytes holds UTF-16, one of 4 bytes UTF-32, so wchar_t means
// whatever the platform makes it. All-ASCII text, and UTF-16 without surrogates where
// only the width changes, is converted by a plain copy; everything else unit by unit.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace kx::unicode {

enum class OnInvalid {
    // Stop at the first ill-formed unit; the result is its index.
    reject,
    // Each lone surrogate, each value past U+10FFFF and each byte that starts no
    // well-formed UTF-8 sequence becomes U+FFFD (decodeUtf8ByMaximalSubparts gives one per subsequence).
    replace,
};

// The result of a conversion when nothing was ill-formed (always so under `replace`).
inline constexpr std::size_t npos = static_cast<std::size_t>(-1);
inline constexpr char32_t replacementCharacter = 0xFFFD;

constexpr bool isSurrogate(char32_t unit) noexcept { return unit >= 0xD800 && unit <= 0xDFFF; }
constexpr bool isHighSurrogate(char32_t unit) noexcept { return unit >= 0xD800 && unit <= 0xDBFF; }
constexpr bool isLowSurrogate(char32_t unit) noexcept { return unit >= 0xDC00 && unit <= 0xDFFF; }

namespace detail {

template <class Char>
constexpr bool isUtf16 = sizeof(Char) == 2;

template <class Char>
constexpr char32_t unitOf(Char c) noexcept {
    return static_cast<char32_t>(static_cast<std::make_unsigned_t<Char>>(c));
}

template <class Char>
using Unit = std::make_unsigned_t<Char>;

// Whether `marks` holds for any unit of `text`. Without a branch per unit: in blocks of 16
// bytes, the last overlapping the one before, which the compiler makes vector compares with no
// tail taken one unit at a time.
template <class From, class Marks>
bool anyMarked(const From* text, std::size_t size, Marks marks) noexcept {
    using U = Unit<From>;
    constexpr std::size_t block = 16 / sizeof(From);
    constexpr U all = static_cast<U>(~U(0));
    U lanes[block] = {};
    // To the unsigned type of the same width, so no sign is extended.
    if (size < block) {
        for (std::size_t i = 0; i < size; ++i) {
            lanes[0] |= marks(static_cast<U>(text[i])) ? all : U(0); // NOLINT(bugprone-signed-char-misuse)
        }
        return lanes[0] != 0;
    }
    const From* const last = text + size - block;
    for (const From* at = text;; at += block) {
        if (at > last) {
            at = last;
        }
        for (std::size_t j = 0; j < block; ++j) {
            lanes[j] |= marks(static_cast<U>(at[j])) ? all : U(0); // NOLINT(bugprone-signed-char-misuse)
        }
        if (at == last) {
            break;
        }
    }
    U any = 0;
    for (const U lane : lanes) {
        any |= lane;
    }
    return any != 0;
}

// When `marks` holds for no unit of `text`, replaces `out` with every unit converted to To
// and returns false; otherwise returns true and leaves `out` as it was. The text is built
// from the range rather than zero-filled and overwritten, so a text that needs no decoding
// costs a scan, one allocation and a vector-wide copy. Only unmarked units are copied, and
// every mark used here keeps them below 0x80 or out of the surrogates, so no sign or
// truncation can change a value.
template <class To, class From, class Marks>
bool copyUnitsMarking(const From* text, std::size_t size, std::basic_string<To>& out, Marks marks) {
    if (anyMarked(text, size, marks)) {
        return true;
    }
    out = std::basic_string<To>(text, text + size);
    return false;
}

template <class Char>
constexpr bool isNotAscii(Unit<Char> unit) noexcept {
    return unit >= 0x80U;
}

template <class Char>
constexpr bool isSurrogateUnit(Unit<Char> unit) noexcept {
    return (unit & 0xF800U) == 0xD800U;
}

inline char* putUtf8(char* out, char32_t cp) noexcept {
    if (cp < 0x80) {
        *out++ = static_cast<char>(cp);
    } else if (cp < 0x800) {
        *out++ = static_cast<char>(0xC0U | (cp >> 6));
        *out++ = static_cast<char>(0x80U | (cp & 0x3FU));
    } else if (cp < 0x10000) {
        *out++ = static_cast<char>(0xE0U | (cp >> 12));
        *out++ = static_cast<char>(0x80U | ((cp >> 6) & 0x3FU));
        *out++ = static_cast<char>(0x80U | (cp & 0x3FU));
    } else {
        *out++ = static_cast<char>(0xF0U | (cp >> 18));
        *out++ = static_cast<char>(0x80U | ((cp >> 12) & 0x3FU));
        *out++ = static_cast<char>(0x80U | ((cp >> 6) & 0x3FU));
        *out++ = static_cast<char>(0x80U | (cp & 0x3FU));
    }
    return out;
}

template <class Char>
void putCodePoint(std::basic_string<Char>& out, char32_t cp) {
    if constexpr (isUtf16<Char>) {
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<Char>(0xD800U + (cp >> 10)));
            out.push_back(static_cast<Char>(0xDC00U + (cp & 0x3FFU)));
            return;
        }
    }
    out.push_back(static_cast<Char>(cp));
}

} // namespace detail

// One scalar value read from UTF-16 or UTF-32 text at `at`: `length` units, or `valid`
// false for a unit that is no scalar value (a lone surrogate, a value past U+10FFFF).
struct Scalar {
    char32_t value;
    std::size_t length;
    bool valid;
};

template <class Char>
constexpr Scalar readScalar(std::basic_string_view<Char> text, std::size_t at) noexcept {
    const char32_t unit = detail::unitOf(text[at]);
    if constexpr (detail::isUtf16<Char>) {
        if (isHighSurrogate(unit) && at + 1 < text.size() && isLowSurrogate(detail::unitOf(text[at + 1]))) {
            return {0x10000 + ((unit - 0xD800) << 10) + (detail::unitOf(text[at + 1]) - 0xDC00), 2, true};
        }
    }
    const bool valid = unit <= 0x10FFFF && !isSurrogate(unit);
    return {valid ? unit : replacementCharacter, 1, valid};
}

// Length of the well-formed UTF-8 sequence at `at`, or 0. Overlong forms and encoded
// surrogates are ill-formed: they would let two byte strings stand for one text.
constexpr std::size_t utf8SequenceLength(std::string_view text, std::size_t at) noexcept {
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80U) {
        return 1;
    }
    std::size_t length = 0;
    if ((lead & 0xE0U) == 0xC0U) {
        length = 2;
    } else if ((lead & 0xF0U) == 0xE0U) {
        length = 3;
    } else if ((lead & 0xF8U) == 0xF0U) {
        length = 4;
    } else {
        return 0;
    }
    if (at + length > text.size()) {
        return 0;
    }
    char32_t cp = lead & (0xFFU >> (length + 1));
    for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[at + k]);
        if ((next & 0xC0U) != 0x80U) {
            return 0;
        }
        cp = (cp << 6) | (next & 0x3FU);
    }
    constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < smallest[length] || cp > 0x10FFFF || isSurrogate(cp)) {
        return 0;
    }
    return length;
}

// The scalar value of the well-formed sequence of `length` bytes at `at`.
constexpr char32_t utf8SequenceValue(std::string_view text, std::size_t at, std::size_t length) noexcept {
    char32_t cp = static_cast<unsigned char>(text[at]) & (0xFFU >> (length == 1 ? 1 : length + 1));
    for (std::size_t k = 1; k < length; ++k) {
        cp = (cp << 6) | (static_cast<unsigned char>(text[at + k]) & 0x3FU);
    }
    return cp;
}

// UTF-16 or UTF-32 text as UTF-8 in `out` (replaced). Under `reject`, returns the index
// of the first unit that is no scalar value, with `out` holding what came before it.
template <class Char>
std::size_t toUtf8(std::basic_string_view<Char> text, std::string& out, OnInvalid policy) {
    if (!detail::copyUnitsMarking(text.data(), text.size(), out, detail::isNotAscii<Char>)) {
        return npos;
    }
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char32_t unit = detail::unitOf(text[i]);
        bytes += unit < 0x80 ? 1 : unit < 0x800 ? 2 : unit < 0x10000 ? 3 : 4;
    }
    // Two surrogates (two units) take four bytes, and U+FFFD three for a one-unit error: never more than counted.
    out.resize(bytes);
    char* const begin = out.data();
    char* end = begin;
    for (std::size_t i = 0; i < text.size();) {
        const Scalar scalar = readScalar(text, i);
        if (!scalar.valid && policy == OnInvalid::reject) {
            out.resize(static_cast<std::size_t>(end - begin));
            return i;
        }
        end = detail::putUtf8(end, scalar.value);
        i += scalar.length;
    }
    out.resize(static_cast<std::size_t>(end - begin));
    return npos;
}

// UTF-8 as UTF-16 or UTF-32 text in `out` (replaced). Under `reject`, returns the offset
// of the first byte that starts no well-formed sequence, with `out` holding what came before it.
template <class Char>
std::size_t fromUtf8(std::string_view text, std::basic_string<Char>& out, OnInvalid policy) {
    if (!detail::copyUnitsMarking(text.data(), text.size(), out, detail::isNotAscii<char>)) {
        return npos;
    }
    out.clear();
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = utf8SequenceLength(text, i);
        if (length == 0) {
            if (policy == OnInvalid::reject) {
                return i;
            }
            out.push_back(static_cast<Char>(replacementCharacter));
            ++i;
            continue;
        }
        detail::putCodePoint(out, utf8SequenceValue(text, i, length));
        i += length;
    }
    return npos;
}

// Calls put(char32_t) for each scalar value of the UTF-8 text. Unlike fromUtf8 under `replace`,
// which writes one U+FFFD per byte, each maximal ill-formed subsequence becomes one U+FFFD.
// The Unicode standard recommends it: a truncated sequence costs one character, not one per byte.
template <class Put>
void decodeUtf8ByMaximalSubparts(std::string_view text, Put&& put) noexcept(noexcept(put(char32_t{}))) {
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        ++i;
        if (lead < 0x80U) {
            put(char32_t{lead});
            continue;
        }
        std::size_t length = 0;
        // The range the second byte must lie in, narrower after a lead that could start an
        // overlong form, an encoded surrogate or a value past U+10FFFF.
        unsigned char low = 0x80U;
        unsigned char high = 0xBFU;
        if (lead >= 0xC2U && lead <= 0xDFU) {
            length = 2;
        } else if (lead >= 0xE0U && lead <= 0xEFU) {
            length = 3;
            low = lead == 0xE0U ? 0xA0U : 0x80U;
            high = lead == 0xEDU ? 0x9FU : 0xBFU;
        } else if (lead >= 0xF0U && lead <= 0xF4U) {
            length = 4;
            low = lead == 0xF0U ? 0x90U : 0x80U;
            high = lead == 0xF4U ? 0x8FU : 0xBFU;
        } else {
            put(replacementCharacter);
            continue;
        }
        char32_t cp = lead & (0xFFU >> (length + 1));
        std::size_t k = 1;
        for (; k < length && i < text.size(); ++k, ++i) {
            const auto next = static_cast<unsigned char>(text[i]);
            if (next < low || next > high) {
                break;
            }
            cp = (cp << 6) | (next & 0x3FU);
            low = 0x80U;
            high = 0xBFU;
        }
        put(k == length ? cp : replacementCharacter);
    }
}

// UTF-16 as UTF-32 without loss: pairs become their code points and a lone surrogate
// stays the surrogate code point it is, so the way back gives the same units.
template <class Char32>
void widenUtf16(std::u16string_view text, std::basic_string<Char32>& out) {
    static_assert(sizeof(Char32) == 4);
    if (!detail::copyUnitsMarking(text.data(), text.size(), out, detail::isSurrogateUnit<char16_t>)) {
        return;
    }
    out.clear();
    for (std::size_t i = 0; i < text.size();) {
        const char32_t unit = text[i];
        if (isHighSurrogate(unit) && i + 1 < text.size() && isLowSurrogate(text[i + 1])) {
            out.push_back(static_cast<Char32>(0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00U)));
            i += 2;
        } else {
            out.push_back(static_cast<Char32>(unit));
            ++i;
        }
    }
}

// The way back: a surrogate code point becomes its lone surrogate; a value past U+10FFFF, U+FFFD.
template <class Char32>
void narrowToUtf16(std::basic_string_view<Char32> text, std::u16string& out) {
    static_assert(sizeof(Char32) == 4);
    out.clear();
    out.reserve(text.size());
    for (const Char32 c : text) {
        char32_t cp = detail::unitOf(c);
        if (cp > 0x10FFFF) {
            cp = replacementCharacter;
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800U + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00U + (cp & 0x3FFU)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
}

// Whether UTF-16 text holds any surrogate, paired or not: without one, widening it to UTF-32
// changes only the width of each unit.
template <class Char>
bool hasSurrogate(std::basic_string_view<Char> text) noexcept {
    static_assert(detail::isUtf16<Char>);
    // A lambda rather than the function's address, so that the test is inlined into the scan.
    return detail::anyMarked(text.data(), text.size(),
                             [](detail::Unit<Char> unit) { return detail::isSurrogateUnit<Char>(unit); });
}

inline bool hasSurrogate(const std::u16string& text) noexcept { return hasSurrogate(std::u16string_view(text)); }

// The index of the first surrogate in UTF-16 text that is not half of a pair, or npos.
template <class Char>
std::size_t findLoneSurrogate(std::basic_string_view<Char> text) noexcept {
    static_assert(detail::isUtf16<Char>);
    detail::Unit<Char> marked = 0;
    for (const Char c : text) {
        marked |= static_cast<detail::Unit<Char>>(detail::isSurrogateUnit<Char>(static_cast<detail::Unit<Char>>(c)));
    }
    if (marked == 0) {
        return npos;
    }
    for (std::size_t i = 0; i < text.size(); i += readScalar(text, i).length) {
        if (!readScalar(text, i).valid) {
            return i;
        }
    }
    return npos;
}

// Every surrogate in `text` that is not half of a pair becomes U+FFFD.
template <class Char>
void replaceLoneSurrogates(std::basic_string<Char>& text) noexcept {
    static_assert(detail::isUtf16<Char>);
    const std::basic_string_view<Char> view(text);
    for (std::size_t i = findLoneSurrogate(view); i < text.size();) {
        const Scalar scalar = readScalar(view, i);
        if (!scalar.valid) {
            text[i] = static_cast<Char>(replacementCharacter);
        }
        i += scalar.length;
    }
}

} // namespace kx::unicode
