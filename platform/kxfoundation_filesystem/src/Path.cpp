#include <fl/filesystem/Path.h>

#include <algorithm>

namespace fl::filesystem::detail {

std::wstring to_filesystem(const std::u16string& text) {
    std::wstring wide;
    wide.reserve(text.size());
    if constexpr (sizeof(wchar_t) == sizeof(char16_t)) {
        for (const char16_t unit : text) {
            wide.push_back(static_cast<wchar_t>(unit));
        }
    } else {
        for (std::size_t i = 0; i < text.size(); ++i) {
            char32_t cp = text[i];
            if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00U);
                ++i;
            }
            wide.push_back(static_cast<wchar_t>(cp));
        }
    }
    return wide;
}

std::u16string from_filesystem(const std::wstring& wide) {
    std::u16string text;
    text.reserve(wide.size());
    for (const wchar_t unit : wide) {
        auto cp = static_cast<char32_t>(unit);
        if constexpr (sizeof(wchar_t) != sizeof(char16_t)) {
            if (cp > 0x10FFFF) {
                cp = 0xFFFD;
            }
            if (cp >= 0x10000) {
                cp -= 0x10000;
                text.push_back(static_cast<char16_t>(0xD800U + (cp >> 10)));
                text.push_back(static_cast<char16_t>(0xDC00U + (cp & 0x3FFU)));
                continue;
            }
        }
        text.push_back(static_cast<char16_t>(cp));
    }
    return text;
}

#ifdef _WIN32

namespace {

constexpr std::size_t classicPathLimit = 260;

bool isDriveAbsolute(const std::wstring& text) {
    return text.size() >= 3 && ((text[0] >= L'A' && text[0] <= L'Z') || (text[0] >= L'a' && text[0] <= L'z')) &&
           text[1] == L':' && text[2] == L'\\';
}

bool isUnc(const std::wstring& text) { return text.size() >= 2 && text[0] == L'\\' && text[1] == L'\\'; }

} // namespace

std::wstring make_access_form(const std::wstring& native) {
    std::wstring form = native;
    std::replace(form.begin(), form.end(), L'/', L'\\');
    // The long form turns off the system's own normalisation, so it is only used where
    // the classic form cannot work, and never for a text that is already in a device form.
    if (form.size() < classicPathLimit || form.rfind(L"\\\\?\\", 0) == 0 || form.rfind(L"\\\\.\\", 0) == 0) {
        return form;
    }
    if (isDriveAbsolute(form)) {
        return L"\\\\?\\" + form;
    }
    if (isUnc(form)) {
        return L"\\\\?\\UNC\\" + form.substr(2);
    }
    return form;
}

#else

std::wstring make_access_form(const std::wstring& native) { return native; }

#endif

} // namespace fl::filesystem::detail
