#pragma once

#include <storage/sharedlib/ErrorCode.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace storage::sharedlib::windows {

// The system's text for `code`, trimmed of trailing blanks, line breaks and NULs, with no insert
// left raw (see below); "unknown error" where the system has none.
std::string systemMessage(std::uint32_t code);

// Replaces `error` with the calling thread's last system error and its text.
void captureLastError(ErrorCode& error);
// The same, with `insert` (a library's path) in place of each "%1" of the system's template where
// that names the image, as the system's own dialogs show it: "193: /opt/app/notes.so is not a valid
// Win32 application." The path is written as a record writes a value (quoted and escaped where it
// holds a control, a separator or a bidirectional mark). Every other insert is dropped, or the
// template replaced by a text of the library's own where its inserts say nothing without their
// arguments (317). Text the system adds after its template, and the path itself, are never read
// for inserts. A text with a '%' costs a second look-up, which forgets what the stand-in adds to
// the last error.
void captureLastError(ErrorCode& error, std::u16string_view insert);

// Fails as the system would with `code`, for calls refused before reaching it, so the
// thread's last error agrees with what `error` says.
void failWith(std::uint32_t code, ErrorCode& error);
// The same with a text of the loader's own, where the system's would not say why.
void failWith(std::uint32_t code, const char* message, ErrorCode& error);

} // namespace storage::sharedlib::windows
