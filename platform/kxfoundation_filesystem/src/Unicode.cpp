#include <fl/filesystem/Path.h>

#include <algorithm>
#include <stdexcept>
#include <type_traits>

namespace fl::filesystem::detail {

namespace {

bool isContinuation(unsigned char byte) { return (byte & 0xC0U) == 0x80U; }

[[noreturn]] void invalidUtf8(std::size_t offset) {
    throw std::invalid_argument("fl::filesystem::path: the text is not valid UTF-8 (at byte " + std::to_string(offset) +
                                ")");
}

// Length of the well-formed sequence starting at i, or 0. Overlong forms and encoded
// surrogates are ill-formed: they would let two byte strings name one file.
std::size_t sequenceLength(std::string_view utf8, std::size_t i) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    std::size_t length = 0;
    if (lead < 0x80U) {
        return 1;
    }
    if ((lead & 0xE0U) == 0xC0U) {
        length = 2;
    } else if ((lead & 0xF0U) == 0xE0U) {
        length = 3;
    } else if ((lead & 0xF8U) == 0xF0U) {
        length = 4;
    } else {
        return 0;
    }
    if (i + length > utf8.size()) {
        return 0;
    }
    char32_t cp = lead & (0xFFU >> (length + 1));
    for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(utf8[i + k]);
        if (!isContinuation(next)) {
            return 0;
        }
        cp = (cp << 6) | (next & 0x3FU);
    }
    static constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < smallest[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return 0;
    }
    return length;
}

void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0U | (cp >> 6)));
        out.push_back(static_cast<char>(0x80U | (cp & 0x3FU)));
    } else if (cp < 0x10000) {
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

} // namespace

std::u16string utf8ToUtf16(std::string_view utf8, InvalidUtf8 policy) {
    std::u16string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        const std::size_t length = sequenceLength(utf8, i);
        if (length == 0) {
            if (policy == InvalidUtf8::reject) {
                invalidUtf8(i);
            }
            out.push_back(u'\uFFFD');
            ++i;
            continue;
        }
        char32_t cp = static_cast<unsigned char>(utf8[i]) & (0xFFU >> (length == 1 ? 1 : length + 1));
        for (std::size_t k = 1; k < length; ++k) {
            cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3FU);
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800U + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00U + (cp & 0x3FFU)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += length;
    }
    return out;
}

std::string utf16ToUtf8(std::u16string_view utf16) {
    std::string out;
    out.reserve(utf16.size());
    for (std::size_t i = 0; i < utf16.size(); ++i) {
        char32_t cp = utf16[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 && utf16[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (utf16[i + 1] - 0xDC00U);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        appendUtf8(out, cp);
    }
    return out;
}

std::string wideToUtf8(std::wstring_view wide) {
    if constexpr (sizeof(wchar_t) == sizeof(char16_t)) {
        std::u16string units(wide.size(), u'\0');
        std::transform(wide.begin(), wide.end(), units.begin(),
                       [](wchar_t unit) { return static_cast<char16_t>(unit); });
        return utf16ToUtf8(units);
    } else {
        std::string out;
        out.reserve(wide.size());
        for (const wchar_t unit : wide) {
            auto cp = static_cast<char32_t>(static_cast<std::make_unsigned_t<wchar_t>>(unit));
            if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
                cp = 0xFFFD;
            }
            appendUtf8(out, cp);
        }
        return out;
    }
}

} // namespace fl::filesystem::detail
