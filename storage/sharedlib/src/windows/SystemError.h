#pragma once

#include <storage/sharedlib/ErrorCode.h>

#include <cstdint>
#include <string>

namespace storage::sharedlib::windows {

// The system's text for `code`, trimmed of trailing blanks, line breaks and NULs;
// "unknown error" where the system has none.
std::string systemMessage(std::uint32_t code);

// Replaces `error` with the calling thread's last system error and its text.
void captureLastError(ErrorCode& error);

// Fails as the system would with `code`, for calls refused before reaching it, so the
// thread's last error agrees with what `error` says.
void failWith(std::uint32_t code, ErrorCode& error);
// The same with a text of the loader's own, where the system's would not say why.
void failWith(std::uint32_t code, const char* message, ErrorCode& error);

} // namespace storage::sharedlib::windows
