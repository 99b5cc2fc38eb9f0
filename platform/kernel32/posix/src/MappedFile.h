#pragma once

#include <kernel32/Kernel32.h>

#include <string>

namespace kernel32::detail {
// The full path of the file the system mapped for a handle LoadLibraryW returned (as Windows'
// GetModuleFileNameW gives it: absolute, the real file even when the caller gave a bare name or the
// load went through a descriptor); false for a null, bogus or freed handle.
bool mappedFileOf(HMODULE module, std::string& utf8Path);
} // namespace kernel32::detail
