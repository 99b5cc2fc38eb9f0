#pragma once

// Names printed in double quotes, so an empty one or one with blanks reads as what it is, and
// a caller's text written so that it cannot break a line, steer the terminal or reorder what
// is read: controls, separators and bidirectional marks come out as \n, \r, \t, \xHH or \uHHHH,
// and bytes that are not UTF-8 as \xHH (kxunicode/Escape.h), so each result stays one line.

#include <kxunicode/Escape.h>

#include <string>
#include <string_view>

namespace probe {

inline std::string inQuotes(std::string_view text) {
    std::string out = "\"";
    out.reserve(text.size() + 2);
    kx::unicode::appendEscaped(out, text, kx::unicode::EscapeStyle::quoted);
    out += '"';
    return out;
}

// For a text outside quotes, such as a system message that names the path: only what cannot
// stand in a line.
inline std::string oneLine(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    kx::unicode::appendEscaped(out, text, kx::unicode::EscapeStyle::line);
    return out;
}

} // namespace probe
