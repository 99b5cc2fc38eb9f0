#include "Utf8.h"

#include <cstdint>
#include <type_traits>

namespace kernel32::detail {

std::size_t toUtf8(const wchar_t* text, std::string& out) {
    auto at = [text](std::size_t i) {
        return static_cast<std::uint32_t>(static_cast<std::make_unsigned_t<wchar_t>>(text[i]));
    };
    std::size_t bytes = 0;
    for (std::size_t i = 0; text[i] != L'\0'; ++i) {
        std::uint32_t cp = at(i);
        bytes += cp < 0x80U ? 1 : cp < 0x800U ? 2 : cp < 0x10000U ? 3 : 4;
    }
    out.reserve(out.size() + bytes);
    for (std::size_t i = 0; text[i] != L'\0'; ++i) {
        std::uint32_t cp = at(i);
        if (cp > 0x10FFFFU || (cp >= 0xD800U && cp <= 0xDFFFU)) {
            return i;
        }
        if (cp < 0x80U) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800U) {
            out.push_back(static_cast<char>(0xC0U | (cp >> 6)));
            out.push_back(static_cast<char>(0x80U | (cp & 0x3FU)));
        } else if (cp < 0x10000U) {
            out.push_back(static_cast<char>(0xE0U | (cp >> 12)));
            out.push_back(static_cast<char>(0x80U | ((cp >> 6) & 0x3FU)));
            out.push_back(static_cast<char>(0x80U | (cp & 0x3FU)));
        } else {
            out.push_back(static_cast<char>(0xF0U | (cp >> 18)));
            out.push_back(static_cast<char>(0x80U | ((cp >> 12) & 0x3FU)));
            out.push_back(static_cast<char>(0x80U | ((cp >> 6) & 0x3FU)));
            out.push_back(static_cast<char>(0x80U | (cp & 0x3FU)));
        }
    }
    return std::string::npos;
}

} // namespace kernel32::detail
