#include "SystemError.h"

#include <kernel32/Kernel32.h>

#include <fl/filesystem/Path.h>

#include <string_view>
#include <vector>

namespace storage::sharedlib::windows {

namespace {

constexpr DWORD firstBufferSize = 512;
// Messages carry paths; past this the text is not worth having.
constexpr DWORD largestBufferSize = 1U << 16;

bool isTrailingJunk(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\0'; }

// The texts come with their inserts left in (FormatMessageW is told to ignore them, as it
// has no arguments); the first insert of a load's text is the library, so it gets the path.
// "%1" and "%1!s!" are that insert; "%10" is another one and "%%" a percent sign. Only the
// first `templateLength` characters are the system's template: what follows, and the path put
// in, is never read for inserts, so the text grows by at most one path per insert.
std::string insertFirst(std::string_view text, std::size_t templateLength, std::u16string_view insert) {
    std::string out;
    std::string utf8;
    bool converted = false;
    std::size_t copied = 0;
    std::size_t at = text.find('%');
    while (at != std::string_view::npos && at + 1 < templateLength) {
        std::size_t end = at + 2;
        if (text[at + 1] != '1' || (end < templateLength && text[end] >= '0' && text[end] <= '9')) {
            at = text.find('%', at + 2);
            continue;
        }
        if (end < templateLength && text[end] == '!') {
            const std::size_t close = text.find('!', end + 1);
            if (close < templateLength) {
                end = close + 1;
            }
        }
        if (!converted) {
            utf8 = fl::filesystem::detail::utf16ToUtf8(insert);
            converted = true;
        }
        out.append(text, copied, at - copied);
        out += utf8;
        copied = end;
        at = text.find('%', end);
    }
    out.append(text, copied, std::string_view::npos);
    return out;
}

} // namespace

std::string systemMessage(std::uint32_t code) {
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
    if (text.empty()) {
        return "unknown error";
    }
    return text;
}

void captureLastError(ErrorCode& error) {
    const DWORD code = GetLastError();
    error.assign(static_cast<int>(code), systemMessage(code));
}

void captureLastError(ErrorCode& error, std::u16string_view insert) {
    const DWORD code = GetLastError();
    std::string text = systemMessage(code);
    if (text.find('%') == std::string::npos) {
        error = ErrorCode(static_cast<int>(code), text);
        return;
    }
    // The system may follow its template with text of its own (the stand-in: the linker's
    // reason, which quotes the path), and only the template's inserts are ours to fill. That
    // text is forgotten with the thread's last error, leaving the template alone to compare.
    SetLastError(code);
    const std::string bare = systemMessage(code);
    const std::size_t templateLength = text.compare(0, bare.size(), bare) == 0 ? bare.size() : text.size();
    error = ErrorCode(static_cast<int>(code), insertFirst(text, templateLength, insert));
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
