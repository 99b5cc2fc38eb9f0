#pragma once

// Names printed in double quotes, so an empty one or one with blanks reads as what it is, and
// a caller's text written so that it cannot break a line: C0 controls and DEL come out as \n,
// \r, \t or \xHH, so each result stays one line (a forged line is the caller's text, escaped).

#include <cstdio>
#include <string>
#include <string_view>

namespace probe {

inline bool appendControlEscape(std::string& out, char c) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n') {
        out += "\\n";
    } else if (c == '\r') {
        out += "\\r";
    } else if (c == '\t') {
        out += "\\t";
    } else if (byte < 0x20 || byte == 0x7f) {
        char escaped[5];
        std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
        out += escaped;
    } else {
        return false;
    }
    return true;
}

inline std::string inQuotes(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (!appendControlEscape(out, c)) {
            out += c;
        }
    }
    out += '"';
    return out;
}

// For a text outside quotes, such as a system message that names the path: only the controls.
inline std::string oneLine(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (!appendControlEscape(out, c)) {
            out += c;
        }
    }
    return out;
}

} // namespace probe
