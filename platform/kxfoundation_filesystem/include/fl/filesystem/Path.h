#pragma once

// Stand-in for the product's path type: a value holding UTF-16 text, copied freely,
// safe to read from several threads at once. Paths are never checked or normalised
// here; what a text means is decided when it is opened.

#include <fl/filesystem/Export.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace fl::filesystem {

namespace detail {

template <class NativeChar, class GenericChar>
struct path_traits {
    using native_char = NativeChar;
    using generic_char = GenericChar;
};

// The platform's wide text for a path. On Windows the UTF-16 units pass unchanged
// (a lone surrogate included, as the file system stores it). Where wchar_t is UTF-32,
// pairs become code points and a lone surrogate stays a surrogate code point, which
// no file name can hold: opening it fails instead of naming some other file.
KXFOUNDATION_FILESYSTEM_API std::wstring to_filesystem(const std::u16string& text);

// The inverse of to_filesystem, for text the platform hands back (a surrogate code point
// becomes the lone surrogate it came from; a value past U+10FFFF becomes U+FFFD).
KXFOUNDATION_FILESYSTEM_API std::u16string from_filesystem(const std::wstring& wide);

// The form handed to the platform's open call. On Windows: backslashes, and for an
// absolute path (drive or UNC) too long for the classic limit the "\\?\" long form,
// with "." and ".." resolved first, since the system does not resolve them in that form.
// Relative paths stay relative. Elsewhere the text is returned unchanged.
KXFOUNDATION_FILESYSTEM_API std::wstring make_access_form(const std::wstring& native);
// The same for a text the caller is done with, such as to_filesystem's result: rewritten in
// its own buffer, so that a text needing no change costs no copy and no allocation.
KXFOUNDATION_FILESYSTEM_API std::wstring make_access_form(std::wstring&& native);

} // namespace detail

enum class path_format : std::uint8_t { generic = 0, native = 1 };

template <class NativeChar, class GenericChar, class Traits>
class basic_path {
public:
    basic_path() = default;
    explicit basic_path(std::u16string text, path_format format = path_format::generic)
        : m_text(std::move(text)), m_format(format) {}

    // Throws std::invalid_argument when the bytes are not UTF-8.
    static basic_path fromUtf8(std::string_view utf8, path_format format = path_format::generic);

    const std::u16string& text() const noexcept { return m_text; }
    std::u16string u16string() const { return m_text; }
    // A lone surrogate comes out as U+FFFD: this text is for people, not for opening.
    std::string utf8() const;
    path_format format() const noexcept { return m_format; }

private:
    std::u16string m_text;
    path_format m_format = path_format::generic;
};

using path = basic_path<wchar_t, char16_t, detail::path_traits<wchar_t, char16_t>>;

namespace detail {
enum class InvalidUtf8 { reject, replace };
// With reject, throws std::invalid_argument at the first ill-formed sequence; with
// replace, each one becomes U+FFFD.
KXFOUNDATION_FILESYSTEM_API std::u16string utf8ToUtf16(std::string_view utf8, InvalidUtf8 policy = InvalidUtf8::reject);
KXFOUNDATION_FILESYSTEM_API std::string utf16ToUtf8(std::u16string_view utf16);
// Platform wide text (UTF-16 or UTF-32, as wchar_t is) as UTF-8; what is not a scalar value becomes U+FFFD.
KXFOUNDATION_FILESYSTEM_API std::string wideToUtf8(std::wstring_view wide);
} // namespace detail

template <class NativeChar, class GenericChar, class Traits>
basic_path<NativeChar, GenericChar, Traits> basic_path<NativeChar, GenericChar, Traits>::fromUtf8(std::string_view utf8,
                                                                                                  path_format format) {
    return basic_path(detail::utf8ToUtf16(utf8), format);
}

template <class NativeChar, class GenericChar, class Traits>
std::string basic_path<NativeChar, GenericChar, Traits>::utf8() const {
    return detail::utf16ToUtf8(m_text);
}

} // namespace fl::filesystem
