#include "SystemError.h"

#include <kernel32/Kernel32.h>

#include <fl/filesystem/Path.h>

#include <vector>

namespace storage::sharedlib::windows {

namespace {

constexpr DWORD firstBufferSize = 512;
// Messages carry paths; past this the text is not worth having.
constexpr DWORD largestBufferSize = 1U << 16;

bool isTrailingJunk(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\0'; }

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

void failWith(std::uint32_t code, ErrorCode& error) {
    SetLastError(code);
    captureLastError(error);
}

void failWith(std::uint32_t code, const char* message, ErrorCode& error) {
    SetLastError(code);
    error = ErrorCode(static_cast<int>(code), message);
}

} // namespace storage::sharedlib::windows
