#include "SystemError.h"

#include <kernel32/Kernel32.h>

#include <fl/filesystem/Path.h>

#include <kxunicode/Escape.h>

#include <algorithm>
#include <iterator>
#include <string_view>
#include <vector>

namespace storage::sharedlib::windows {

namespace {

constexpr DWORD firstBufferSize = 512;
// Messages carry paths; past this the text is not worth having.
constexpr DWORD largestBufferSize = 1U << 16;

// Codes whose template's %1 names the image being loaded. Wine 8's texts with inserts were read for
// every code: "Bad EXE format for %1." (193), "Invalid ordinal for %1." (182) and the same for 188 to
// 195, 198, 201 and 202. Windows' 129 and 216 name it too, where Wine's have no insert.
constexpr DWORD imageInsertCodes[] = {129, 182, 188, 189, 190, 191, 192, 193, 194, 195, 198, 201, 202, 216};

// Codes whose templates have inserts that are not the path, with a text of the library's own in
// place of the template: Wine's 317, "Message 0x%1 not found in file %2.", is what a load gives
// when the loader's status has no Win32 code.
struct OwnText {
    DWORD code;
    std::string_view text;
};
constexpr OwnText ownTexts[] = {{ERROR_MR_MID_NOT_FOUND, "The system has no message text for the error."}};

bool isTrailingJunk(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\0'; }

// The system's text for `code`, trimmed; empty where it has none.
std::string formattedText(DWORD code) {
    // The standard system category is not used: mingw's gives no text for messages with
    // inserts, and off Windows it knows only errno values.
    // On the stack while it fits: most texts do, and a failed look-up should not pay twice.
    wchar_t first[firstBufferSize];
    std::vector<wchar_t> larger;
    wchar_t* buffer = first;
    DWORD size = firstBufferSize;
    DWORD length = 0;
    for (;;) {
        length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, buffer,
                                size, nullptr);
        if (length != 0 || GetLastError() != ERROR_INSUFFICIENT_BUFFER || size >= largestBufferSize) {
            break;
        }
        size *= 2;
        larger.resize(size);
        buffer = larger.data();
    }
    std::string text = fl::filesystem::detail::wideToUtf8(std::wstring_view(buffer, length));
    while (!text.empty() && isTrailingJunk(text.back())) {
        text.pop_back();
    }
    return text;
}

// An insert of a template: "%1" to "%99", with its "!format!" if that closes inside the template.
// `number` is 0 for what is no insert ("%%" and the other escapes), which stays as it is.
struct Insert {
    unsigned number;
    std::size_t end;
};

Insert insertAt(std::string_view text, std::size_t at, std::size_t templateLength) {
    unsigned number = 0;
    std::size_t end = at + 1;
    while (end < templateLength && end < at + 3 && text[end] >= '0' && text[end] <= '9') {
        number = number * 10 + static_cast<unsigned>(text[end] - '0');
        ++end;
    }
    if (number == 0) {
        return {0, at + 2};
    }
    if (end < templateLength && text[end] == '!') {
        const std::size_t close = text.find('!', end + 1);
        if (close < templateLength) {
            end = close + 1;
        }
    }
    return {number, end};
}

// Each insert of the template (its first `templateLength` characters) is filled once: %1 with
// `image` where it names the image, every other one dropped with the blank beside it that would
// be left over. What follows the template, and the image put in, is never read for
// inserts, so the text grows by at most one image per insert and keeps no raw placeholder.
std::string filled(std::string_view text, std::size_t templateLength, const std::string* image) {
    std::string out;
    std::size_t copied = 0;
    std::size_t at = text.find('%');
    while (at != std::string_view::npos && at + 1 < templateLength) {
        const Insert insert = insertAt(text, at, templateLength);
        if (insert.number == 0) {
            at = text.find('%', insert.end);
            continue;
        }
        out.append(text, copied, at - copied);
        copied = insert.end;
        if (insert.number == 1 && image != nullptr) {
            out += *image;
        } else if (out.empty() && copied < templateLength && text[copied] == ' ') {
            ++copied;
        } else if (!out.empty() && out.back() == ' ' &&
                   (copied >= templateLength ||
                    std::string_view(" .,;:)").find(text[copied]) != std::string_view::npos)) {
            out.pop_back();
        }
        at = text.find('%', insert.end);
    }
    out.append(text, copied, std::string_view::npos);
    return out;
}

// The system's text for `code`, with `image` (a library's path) in the inserts that name it. A
// text with a '%' costs a second look-up, which forgets what the stand-in adds to the last error.
std::string messageOf(DWORD code, const std::u16string_view* image) {
    std::string text = formattedText(code);
    if (text.empty()) {
        return "unknown error";
    }
    if (text.find('%') == std::string::npos) {
        return text;
    }
    // The system may follow its template with text of its own (the stand-in: the linker's
    // reason, which quotes the path), and only the template's inserts are ours to fill. That
    // text is forgotten with the thread's last error, leaving the template alone to compare.
    SetLastError(code);
    const std::string bare = formattedText(code);
    const std::size_t templateLength = text.compare(0, bare.size(), bare) == 0 ? bare.size() : text.size();
    if (bare.find('%') == std::string::npos) {
        return text;
    }
    for (const OwnText& own : ownTexts) {
        if (own.code == code) {
            return std::string(own.text) + text.substr(templateLength);
        }
    }
    const bool namesImage = image != nullptr && std::find(std::begin(imageInsertCodes), std::end(imageInsertCodes),
                                                          code) != std::end(imageInsertCodes);
    std::string value;
    if (namesImage) {
        // As a record writes a value: a path may hold a line break or a reordering mark.
        kx::unicode::appendValue(value, fl::filesystem::detail::utf16ToUtf8(*image));
    }
    std::string out = filled(text, templateLength, namesImage ? &value : nullptr);
    return out.empty() ? "unknown error" : out;
}

} // namespace

std::string systemMessage(std::uint32_t code) { return messageOf(code, nullptr); }

void captureLastError(ErrorCode& error) {
    const DWORD code = GetLastError();
    error.assign(static_cast<int>(code), systemMessage(code));
}

void captureLastError(ErrorCode& error, std::u16string_view insert) {
    const DWORD code = GetLastError();
    error = ErrorCode(static_cast<int>(code), messageOf(code, &insert));
}

void failWith(std::uint32_t code, ErrorCode& error) {
    SetLastError(code);
    captureLastError(error);
}

void failWith(std::uint32_t code, const char* message, ErrorCode& error) {
    SetLastError(code);
    error = ErrorCode(static_cast<int>(code), message);
}

} // namespace storage::sharedlib::windows
