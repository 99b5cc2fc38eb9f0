#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kernel32::detail {

// The stand-in's two text conversions, kept together so that they can give way to a shared codec.

// Appends the UTF-8 form of a NUL-terminated wide text; returns the index of the first character
// that is not a Unicode scalar value (out is then incomplete), or npos.
std::size_t toUtf8(const wchar_t* text, std::string& out);

// Calls put(char32_t) for each character of the UTF-8 text; each maximal ill-formed subsequence
// becomes one U+FFFD, as Unicode recommends.
template <typename Put>
void decodeUtf8(std::string_view text, Put&& put) noexcept {
    std::size_t i = 0;
    while (i < text.size()) {
        auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80U) {
            put(char32_t{lead});
            ++i;
            continue;
        }
        std::size_t length = 0;
        char32_t cp = 0;
        unsigned char low = 0x80U;
        unsigned char high = 0xBFU;
        if (lead >= 0xC2U && lead <= 0xDFU) {
            length = 2;
            cp = lead & 0x1FU;
        } else if (lead >= 0xE0U && lead <= 0xEFU) {
            length = 3;
            cp = lead & 0x0FU;
            low = lead == 0xE0U ? 0xA0U : 0x80U;
            high = lead == 0xEDU ? 0x9FU : 0xBFU;
        } else if (lead >= 0xF0U && lead <= 0xF4U) {
            length = 4;
            cp = lead & 0x07U;
            low = lead == 0xF0U ? 0x90U : 0x80U;
            high = lead == 0xF4U ? 0x8FU : 0xBFU;
        } else {
            put(char32_t{0xFFFDU});
            ++i;
            continue;
        }
        std::size_t next = i + 1;
        bool complete = true;
        for (std::size_t k = 1; k < length; ++k) {
            if (next >= text.size()) {
                complete = false;
                break;
            }
            auto byte = static_cast<unsigned char>(text[next]);
            if (byte < low || byte > high) {
                complete = false;
                break;
            }
            cp = (cp << 6) | (byte & 0x3FU);
            low = 0x80U;
            high = 0xBFU;
            ++next;
        }
        put(complete ? cp : char32_t{0xFFFDU});
        i = next;
    }
}

} // namespace kernel32::detail
