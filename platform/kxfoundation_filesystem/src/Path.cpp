#include <fl/filesystem/Path.h>

#include <kxunicode/Utf.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace fl::filesystem::detail {

std::wstring to_filesystem(const std::u16string& text) {
    if constexpr (sizeof(wchar_t) == sizeof(char16_t)) {
        return std::wstring(text.begin(), text.end());
    } else {
        // Built in place when only the width changes, which is what nearly every path needs.
        if (!kx::unicode::hasSurrogate(text)) {
            return std::wstring(text.begin(), text.end());
        }
        std::wstring wide;
        kx::unicode::widenUtf16(text, wide);
        return wide;
    }
}

std::u16string from_filesystem(const std::wstring& wide) {
    if constexpr (sizeof(wchar_t) == sizeof(char16_t)) {
        return std::u16string(wide.begin(), wide.end());
    } else {
        std::u16string text;
        kx::unicode::narrowToUtf16(std::wstring_view(wide), text);
        return text;
    }
}

#ifdef _WIN32

namespace {

// MAX_PATH counts the terminating NUL.
constexpr std::size_t classicPathLimit = 260;

bool isDriveLetter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

bool isDriveAbsolute(const std::wstring& text) {
    return text.size() >= 3 && isDriveLetter(text[0]) && text[1] == L':' && text[2] == L'\\';
}

bool isUnc(const std::wstring& text) { return text.size() >= 2 && text[0] == L'\\' && text[1] == L'\\'; }

bool isDeviceForm(const std::wstring& text) {
    return text.size() >= 4 && isUnc(text) && (text[2] == L'?' || text[2] == L'.') && text[3] == L'\\';
}

bool isAllDots(const std::wstring& segment) { return segment.find_first_not_of(L'.') == std::wstring::npos; }

// The long form reaches the file system unparsed, so what the system does to the classic
// form is done here, lexically: empty and "." segments go, ".." takes the segment before it
// but never the root, a segment loses one trailing dot ("a." names "a"), and the last one
// loses all its trailing dots and blanks. `root` is kept as it is.
std::wstring normalised(const std::wstring& root, const std::wstring& rest) {
    std::vector<std::wstring> segments;
    std::size_t begin = 0;
    while (begin <= rest.size()) {
        std::size_t end = rest.find(L'\\', begin);
        if (end == std::wstring::npos) {
            end = rest.size();
        }
        std::wstring segment = rest.substr(begin, end - begin);
        const bool last = end == rest.size();
        begin = end + 1;
        if (segment.empty() || segment == L".") {
            continue;
        }
        if (segment == L"..") {
            if (!segments.empty()) {
                segments.pop_back();
            }
            continue;
        }
        if (last) {
            while (!segment.empty() && (segment.back() == L'.' || segment.back() == L' ')) {
                segment.pop_back();
            }
        } else if (segment.back() == L'.' && !isAllDots(segment)) {
            segment.pop_back();
        }
        if (!segment.empty()) {
            segments.push_back(std::move(segment));
        }
    }
    std::wstring form = root;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (i != 0) {
            form += L'\\';
        }
        form += segments[i];
    }
    return form;
}

std::wstring accessForm(std::wstring form) {
    std::replace(form.begin(), form.end(), L'/', L'\\');
    // The long form turns off the system's own normalisation, so it is only used where
    // the classic form cannot work, and never for a text that is already in a device form.
    if (form.size() < classicPathLimit || isDeviceForm(form)) {
        return form;
    }
    if (isDriveAbsolute(form)) {
        return normalised(L"\\\\?\\" + form.substr(0, 3), form.substr(3));
    }
    if (isUnc(form)) {
        // "\\server\share" is the root: ".." never climbs above the share.
        const std::size_t serverEnd = form.find(L'\\', 2);
        const std::size_t shareEnd = serverEnd == std::wstring::npos ? serverEnd : form.find(L'\\', serverEnd + 1);
        if (serverEnd == std::wstring::npos || serverEnd == 2 || shareEnd == serverEnd + 1) {
            return form;
        }
        if (shareEnd == std::wstring::npos) {
            return L"\\\\?\\UNC\\" + form.substr(2);
        }
        return normalised(L"\\\\?\\UNC\\" + form.substr(2, shareEnd - 1), form.substr(shareEnd + 1));
    }
    // Relative, drive-relative ("C:name") and root-relative texts have no long form.
    return form;
}

} // namespace

std::wstring make_access_form(const std::wstring& native) { return accessForm(native); }

std::wstring make_access_form(std::wstring&& native) { return accessForm(std::move(native)); }

#else

std::wstring make_access_form(const std::wstring& native) { return native; }

std::wstring make_access_form(std::wstring&& native) { return std::move(native); }

#endif

} // namespace fl::filesystem::detail
