#include "Messages.h"
#include "LastError.h"

#include <kxunicode/Escape.h>
#include <kxunicode/Utf.h>

namespace kernel32::detail {
namespace {

struct Message {
    DWORD code;
    std::string_view text;
};

constexpr Message s_messages[] = {
    {ERROR_SUCCESS, "The operation completed successfully."},
    {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified."},
    {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified."},
    {ERROR_TOO_MANY_OPEN_FILES, "The system cannot open the file."},
    {ERROR_ACCESS_DENIED, "Access is denied."},
    {ERROR_INVALID_HANDLE, "The handle is invalid."},
    {ERROR_NOT_ENOUGH_MEMORY, "Not enough memory resources are available to process this command."},
    {ERROR_SHARING_VIOLATION, "The process cannot access the file because it is being used by another process."},
    {ERROR_NOT_SUPPORTED, "The request is not supported."},
    {ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
    {ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small."},
    {ERROR_INVALID_NAME, "The filename, directory name, or volume label syntax is incorrect."},
    {ERROR_MOD_NOT_FOUND, "The specified module could not be found."},
    {ERROR_PROC_NOT_FOUND, "The specified procedure could not be found."},
    {ERROR_BAD_PATHNAME, "The specified path is invalid."},
    {ERROR_BAD_EXE_FORMAT, "%1 is not a valid Win32 application."},
    {ERROR_FILENAME_EXCED_RANGE, "The filename or extension is too long."},
    {ERROR_MR_MID_NOT_FOUND, "The system cannot find message text for message number 0x%1 in the message file for %2."},
    {ERROR_DLL_INIT_FAILED, "A dynamic link library (DLL) initialization routine failed."},
    {ERROR_INTERNAL_ERROR, "An internal error occurred."},
};

// Counts what does not fit, so the caller learns the length it would have needed.
class WideWriter {
public:
    WideWriter(LPWSTR buffer, std::size_t capacity) : m_buffer(buffer), m_capacity(capacity) {}

    void put(char32_t c) noexcept {
        if (m_length < m_capacity) {
            m_buffer[m_length] = static_cast<wchar_t>(c);
        }
        ++m_length;
    }

    void putAscii(std::string_view text) noexcept {
        for (char c : text) {
            put(static_cast<unsigned char>(c));
        }
    }

    void putUtf8(std::string_view text) noexcept {
        kx::unicode::decodeUtf8ByMaximalSubparts(text, [this](char32_t c) noexcept { put(c); });
    }

    // The text as a record writes a value: it names a caller's path or symbol, which may hold a
    // line break, a terminal control or a reordering mark, and it reaches what() and the logs.
    void putValue(std::string_view text) noexcept { kx::unicode::valueInto(text, *this); }
    void operator()(std::string_view run) noexcept { putUtf8(run); }
    void operator()(kx::unicode::EscapeSequence escape) noexcept { putAscii(escape.text); }

    std::size_t length() const noexcept { return m_length; }

private:
    LPWSTR m_buffer;
    std::size_t m_capacity;
    std::size_t m_length = 0;
};

} // namespace

DWORD formatSystemMessage(DWORD flags, DWORD messageId, LPWSTR buffer, DWORD size) noexcept {
    if (flags != (FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS) || buffer == nullptr) {
        setCodeOnly(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const Message* message = nullptr;
    for (const Message& candidate : s_messages) {
        if (candidate.code == messageId) {
            message = &candidate;
            break;
        }
    }
    if (message == nullptr) {
        setCodeOnly(ERROR_MR_MID_NOT_FOUND);
        return 0;
    }
    WideWriter out(buffer, size);
    out.putAscii(message->text);
    std::string_view reason = reasonFor(messageId);
    if (!reason.empty()) {
        out.putAscii(" (");
        out.putValue(reason);
        out.putAscii(")");
    }
    out.putAscii("\r\n");
    // Failures here keep the remembered reason, so a caller can retry with a larger buffer.
    if (out.length() >= size) {
        if (size > 0) {
            buffer[0] = L'\0';
        }
        setCodeOnly(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    buffer[out.length()] = L'\0';
    return static_cast<DWORD>(out.length());
}

} // namespace kernel32::detail
