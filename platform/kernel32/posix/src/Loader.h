#pragma once

#include <kernel32/Kernel32.h>

namespace kernel32::detail {

// LoadLibraryW, GetProcAddress and FreeLibrary; each sets the thread's last error on failure and
// may throw only std::bad_alloc, before the dynamic linker has acted.
HMODULE loadLibrary(LPCWSTR fileName);
FARPROC getProcAddress(HMODULE module, LPCSTR procName) noexcept;
BOOL freeLibrary(HMODULE module) noexcept;

} // namespace kernel32::detail
