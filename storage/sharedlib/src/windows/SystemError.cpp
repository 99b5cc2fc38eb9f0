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
// "%1" and "%1!s!" are that insert; "%10" is another one.
void insertFirst(std::string& text, std::u16string_view insert) {
    std::string utf8;
    bool converted = false;
    for (std::size_t at = text.find("%1"); at != std::string::npos; at = text.find("%1", at)) {
        std::size_t end = at + 2;
        if (end < text.size() && text[end] >= '0' && text[end] <= '9') {
            at = end;
            continue;
        }
        if (end < text.size() && text[end] == '!') {
            const std::size_t close = text.find('!', end + 1);
            if (close != std::string::npos) {
                end = close + 1;
            }
        }
        if (!converted) {
            utf8 = fl::filesystem::detail::utf16ToUtf8(insert);
            converted = true;
        }
        text.replace(at, end - at, utf8);
        at += utf8.size();
    }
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
    insertFirst(text, insert);
    error = ErrorCode(static_cast<int>(code), text);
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
