#pragma once

// Paths and DLL names as the diagnosis compares and shows them: UTF-8, ASCII case folded as
// Windows folds module and file names, and long texts from a file shown by their start.

#include <kxunicode/Utf.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace storage::sharedlib::image {

inline std::string foldedAscii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

// The text whole when it is at most `longest` bytes, else its start and "...", cut before a UTF-8
// sequence rather than inside one (backing off at most three bytes, so that bytes that are no UTF-8
// still show their start).
inline std::string shortened(std::string_view text, std::size_t longest) {
    if (text.size() <= longest) {
        return std::string(text);
    }
    std::size_t cut = longest;
    while (cut + 3 > longest && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) {
        --cut;
    }
    return std::string(text.substr(0, cut)) + "...";
}

inline std::string utf8Of(const std::filesystem::path& path) {
    const auto text = path.u8string();
    return std::string(text.begin(), text.end());
}

// A path from the system's wide text. Where wchar_t is UTF-16 the path holds it as it stands; where
// it is UTF-32 (POSIX), through UTF-8, as the C locale's conversion that std::filesystem would use
// fails on anything past ASCII.
inline std::filesystem::path pathOfWide(std::wstring_view text) {
    if constexpr (sizeof(wchar_t) == 2) {
        return std::filesystem::path(text);
    } else {
        std::string utf8;
        kx::unicode::toUtf8(text, utf8, kx::unicode::OnInvalid::replace);
        return std::filesystem::u8path(utf8);
    }
}

} // namespace storage::sharedlib::image
