#pragma once

#include <kernel32/Kernel32.h>

namespace kernel32::detail {

// FormatMessageW's one supported form: the system's English text of a code, with the reason the
// thread's last failure of that code remembered, in parentheses and escaped as a record's value.
DWORD formatSystemMessage(DWORD flags, DWORD messageId, LPWSTR buffer, DWORD size) noexcept;

} // namespace kernel32::detail
