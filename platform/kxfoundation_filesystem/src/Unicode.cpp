#include <fl/filesystem/Path.h>

#include <kxunicode/Utf.h>

#include <stdexcept>

namespace fl::filesystem::detail {

std::u16string utf8ToUtf16(std::string_view utf8, InvalidUtf8 policy) {
    std::u16string out;
    const std::size_t bad = kx::unicode::fromUtf8(
        utf8, out, policy == InvalidUtf8::reject ? kx::unicode::OnInvalid::reject : kx::unicode::OnInvalid::replace);
    if (bad != kx::unicode::npos) {
        throw std::invalid_argument("fl::filesystem::path: the text is not valid UTF-8 (at byte " +
                                    std::to_string(bad) + ")");
    }
    return out;
}

std::string utf16ToUtf8(std::u16string_view utf16) {
    std::string out;
    kx::unicode::toUtf8(utf16, out, kx::unicode::OnInvalid::replace);
    return out;
}

std::string wideToUtf8(std::wstring_view wide) {
    std::string out;
    kx::unicode::toUtf8(wide, out, kx::unicode::OnInvalid::replace);
    return out;
}

} // namespace fl::filesystem::detail
