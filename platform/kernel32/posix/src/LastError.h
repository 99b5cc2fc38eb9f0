#pragma once

#include <kernel32/Kernel32.h>

#include <cstddef>
#include <initializer_list>
#include <string_view>

namespace kernel32::detail {

// The calling thread's last error, and the reason a failing call left with it.
DWORD lastError() noexcept;
void setLastError(DWORD code) noexcept;
// Sets the code and keeps the remembered reason, as a failing FormatMessageW must.
void setCodeOnly(DWORD code) noexcept;

// Sets the code and a reason made of the parts; an over-long reason loses its middle.
void remember(DWORD code, std::initializer_list<std::string_view> parts) noexcept;
// For use inside a catch block.
void rememberCurrentException() noexcept;
void rememberUnknownHandle(const void* handle) noexcept;

// The reason remembered for this code, empty when the last failure had another code.
std::string_view reasonFor(DWORD code) noexcept;

} // namespace kernel32::detail
