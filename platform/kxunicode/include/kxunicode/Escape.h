#pragma once

// Text bound for one line of a log or a terminal (a caller's path, a name read from a file):
// every character that would end the line, steer the terminal or reorder what a reader sees is
// written as an escape, and so is every unit that is not well-formed UTF-8 or UTF-16. Text
// holding none of them comes out unit for unit. UTF-8 in `char`, UTF-16 in a 2-byte type.

#include <kxunicode/Utf.h>

#include <string>
#include <string_view>

namespace kx::unicode {

// C0 controls and DEL, C1 controls (CSI, NEL), the line and paragraph separators, and the
// bidirectional embeddings, overrides and isolates, which reorder the text around them.
constexpr bool isEscapedCharacter(char32_t c) noexcept {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

enum class EscapeStyle {
    // For text outside quotes: only what cannot stand in a line as it is.
    line,
    // For text between double quotes: also '\' as \\ and '"' as \".
    quoted,
    // For a JSON text whose writer escaped what JSON requires (controls, '\', '"'): the other
    // characters above (DEL, C1, separators, bidirectional marks) as \uHHHH, which a parser reads as
    // the same character, and each byte that is not UTF-8 as \ufffd, so the text is valid UTF-8.
    // UTF-8 only; C0 is left as it is, as outside a string it is the JSON's own white space.
    jsonText,
};

// An escape, in ASCII, as handed to a writer between the runs of text kept as they are.
struct EscapeSequence {
    std::string_view text;
};

namespace detail {

template <class Char>
constexpr bool isEscapeUnit = sizeof(Char) == 1 || sizeof(Char) == 2;

// A unit that may begin something to escape. In UTF-8 that is any byte past ASCII: whether it
// is fine is known only once its sequence is decoded.
template <class Char>
constexpr bool mayNeedEscape(Unit<Char> unit) noexcept {
    if constexpr (sizeof(Char) == 1) {
        return unit < 0x20U || unit >= 0x7FU;
    } else {
        return unit < 0x20U || (unit >= 0x7FU && unit <= 0x9FU) || (unit >= 0x2028U && unit <= 0x202EU) ||
               (unit >= 0x2066U && unit <= 0x2069U) || isSurrogateUnit<Char>(unit);
    }
}

template <class Char>
constexpr bool mayNeedQuotedEscape(Unit<Char> unit) noexcept {
    return mayNeedEscape<Char>(unit) || unit == Unit<Char>('\\') || unit == Unit<Char>('"');
}

template <class Char>
constexpr bool mayNeedJsonTextEscape(Unit<Char> unit) noexcept {
    return unit >= 0x7FU && mayNeedEscape<Char>(unit);
}

template <class Char>
constexpr bool mayNeedEscapeIn(EscapeStyle style, Unit<Char> unit) noexcept {
    switch (style) {
    case EscapeStyle::quoted:
        return mayNeedQuotedEscape<Char>(unit);
    case EscapeStyle::jsonText:
        return mayNeedJsonTextEscape<Char>(unit);
    case EscapeStyle::line:
        break;
    }
    return mayNeedEscape<Char>(unit);
}

// The escape of what starts at `at` (empty when it stays as it is) and how many units it spans.
struct Piece {
    std::string_view escape;
    std::size_t length;
};

class EscapeBuffer {
public:
    std::string_view hex(char kind, unsigned value, int digits) noexcept {
        static constexpr char hexDigits[] = "0123456789abcdef";
        m_text[0] = '\\';
        m_text[1] = kind;
        for (int i = 0; i < digits; ++i) {
            m_text[2 + i] = hexDigits[(value >> (4 * (digits - 1 - i))) & 0xFU];
        }
        return {m_text, static_cast<std::size_t>(2 + digits)};
    }

private:
    char m_text[8] = {};
};

template <class Char>
Piece pieceAt(std::basic_string_view<Char> text, std::size_t at, EscapeStyle style, EscapeBuffer& buffer) noexcept {
    char32_t value = 0;
    std::size_t length = 1;
    bool valid = true;
    if constexpr (sizeof(Char) == 1) {
        length = utf8SequenceLength(std::string_view(text.data(), text.size()), at);
        valid = length != 0;
        value = valid ? utf8SequenceValue(std::string_view(text.data(), text.size()), at, length) : unitOf(text[at]);
        length = valid ? length : 1;
    } else {
        const Scalar scalar = readScalar(text, at);
        valid = scalar.valid;
        value = valid ? scalar.value : unitOf(text[at]);
        length = scalar.length;
    }
    if (!valid) {
        if (style == EscapeStyle::jsonText) {
            // JSON has no escape for a byte, and its text must be UTF-8.
            return {"\\ufffd", length};
        }
        // A byte that starts no well-formed sequence, or a lone surrogate: its value, so nothing is lost.
        return {sizeof(Char) == 1 ? buffer.hex('x', value, 2) : buffer.hex('u', value, 4), length};
    }
    if (style == EscapeStyle::jsonText) {
        return {value >= 0x7F && isEscapedCharacter(value) ? buffer.hex('u', value, 4) : std::string_view(), length};
    }
    if (style == EscapeStyle::quoted && (value == U'\\' || value == U'"')) {
        return {value == U'\\' ? std::string_view("\\\\") : std::string_view("\\\""), length};
    }
    if (!isEscapedCharacter(value)) {
        return {std::string_view(), length};
    }
    switch (value) {
    case U'\n':
        return {"\\n", length};
    case U'\r':
        return {"\\r", length};
    case U'\t':
        return {"\\t", length};
    default:
        return {value < 0x80 ? buffer.hex('x', value, 2) : buffer.hex('u', value, 4), length};
    }
}

// Calls found(at, piece) for each piece of `text` that `style` escapes, in order, for as long as
// it returns true.
template <class Char, class Found>
void findEscapes(std::basic_string_view<Char> text, EscapeStyle style, Found&& found) {
    EscapeBuffer buffer;
    for (std::size_t at = 0; at < text.size();) {
        const auto unit = static_cast<Unit<Char>>(text[at]);
        if (!mayNeedEscapeIn<Char>(style, unit)) {
            ++at;
            continue;
        }
        const Piece piece = pieceAt(text, at, style, buffer);
        if (!piece.escape.empty() && !found(at, piece)) {
            return;
        }
        at += piece.length;
    }
}

template <class Char>
struct Appender {
    std::basic_string<Char>& out;
    void operator()(std::basic_string_view<Char> run) const { out.append(run); }
    void operator()(EscapeSequence escape) const { out.append(escape.text.begin(), escape.text.end()); }
};

} // namespace detail

// Whether `text` holds anything that `style` escapes. A vector-wide scan; only text holding a unit
// past ASCII or a control is decoded.
template <class Char>
bool needsEscaping(std::basic_string_view<Char> text, EscapeStyle style) noexcept {
    static_assert(detail::isEscapeUnit<Char>);
    using U = detail::Unit<Char>;
    bool marked = false;
    switch (style) {
    case EscapeStyle::quoted:
        marked =
            detail::anyMarked(text.data(), text.size(), [](U unit) { return detail::mayNeedQuotedEscape<Char>(unit); });
        break;
    case EscapeStyle::jsonText:
        marked = detail::anyMarked(text.data(), text.size(),
                                   [](U unit) { return detail::mayNeedJsonTextEscape<Char>(unit); });
        break;
    case EscapeStyle::line:
        marked = detail::anyMarked(text.data(), text.size(), [](U unit) { return detail::mayNeedEscape<Char>(unit); });
        break;
    }
    if (!marked) {
        return false;
    }
    bool found = false;
    detail::findEscapes(text, style, [&found](std::size_t, const detail::Piece&) {
        found = true;
        return false;
    });
    return found;
}

// Hands `text` to `write` in order: each run kept as it is as a std::basic_string_view<Char>, each
// escape as an EscapeSequence. A run never splits a well-formed sequence.
template <class Char, class Write>
void escapeInto(std::basic_string_view<Char> text, EscapeStyle style, Write&& write) {
    static_assert(detail::isEscapeUnit<Char>);
    std::size_t kept = 0;
    detail::findEscapes(text, style, [&](std::size_t at, const detail::Piece& piece) {
        if (at > kept) {
            write(text.substr(kept, at - kept));
        }
        write(EscapeSequence{piece.escape});
        kept = at + piece.length;
        return true;
    });
    if (kept < text.size()) {
        write(text.substr(kept));
    }
}

// A value among " key=value" pieces, as the diagnostic records write it: as it is, unless something
// in it needs escaping or it begins with '"' (so would read as quoted); then in double quotes,
// escaped in the quoted style. A reader tells the two forms apart by the first character.
template <class Char>
bool needsQuotingAsValue(std::basic_string_view<Char> text) noexcept {
    return (!text.empty() && text.front() == Char('"')) || needsEscaping(text, EscapeStyle::line);
}

template <class Char, class Write>
void valueInto(std::basic_string_view<Char> text, Write&& write) {
    if (!needsQuotingAsValue(text)) {
        write(text);
        return;
    }
    write(EscapeSequence{"\""});
    escapeInto(text, EscapeStyle::quoted, write);
    write(EscapeSequence{"\""});
}

inline void appendEscaped(std::string& out, std::string_view text, EscapeStyle style) {
    escapeInto(text, style, detail::Appender<char>{out});
}
inline void appendEscaped(std::u16string& out, std::u16string_view text, EscapeStyle style) {
    escapeInto(text, style, detail::Appender<char16_t>{out});
}
inline void appendValue(std::string& out, std::string_view text) { valueInto(text, detail::Appender<char>{out}); }
inline void appendValue(std::u16string& out, std::u16string_view text) {
    valueInto(text, detail::Appender<char16_t>{out});
}

} // namespace kx::unicode
