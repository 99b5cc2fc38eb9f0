#pragma once

// Names printed in double quotes, so an empty one or one with blanks reads as what it is, and
// a caller's text written so that it cannot break a line, steer the terminal or reorder what
// is read: controls, separators and bidirectional marks come out as \n, \r, \t, \xHH or \uHHHH,
// and bytes that are not UTF-8 as \xHH (kxunicode/Escape.h), so each result stays one line.

#include <kxunicode/Escape.h>

#include <string>
#include <string_view>

namespace probe {

inline void appendQuoted(std::string& out, std::string_view text) {
    out += '"';
    kx::unicode::appendEscaped(out, text, kx::unicode::EscapeStyle::quoted);
    out += '"';
}

inline std::string inQuotes(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    appendQuoted(out, text);
    return out;
}

// A path as its system writes it, bare; in quotes and escaped where it holds what a line must not
// show raw (a control, a mark that reorders text, a byte that is not UTF-8), begins with a quote
// (so would read as quoted) or is empty. A reader tells the two forms apart by the first character.
inline void appendPath(std::string& out, std::string_view path) {
    if (!path.empty() && !kx::unicode::needsQuotingAsValue(path)) {
        out += path;
    } else {
        appendQuoted(out, path);
    }
}

inline std::string asPath(std::string_view path) {
    std::string out;
    appendPath(out, path);
    return out;
}

// For a text outside quotes, such as a system message that names the path: only what cannot
// stand in a line.
inline void appendOneLine(std::string& out, std::string_view text) {
    kx::unicode::appendEscaped(out, text, kx::unicode::EscapeStyle::line);
}

inline std::string oneLine(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    appendOneLine(out, text);
    return out;
}

} // namespace probe
