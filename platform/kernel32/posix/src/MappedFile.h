#pragma once

#include <kernel32/Kernel32.h>

#include <string>

namespace kernel32::detail {
// The full path a handle LoadLibraryW returned was loaded by (as Windows
// GetModuleFileNameW gives it: absolute and normalised, even when the caller gave a bare name or the
// load went through a descriptor); false for a null, bogus or freed handle.
bool mappedFileOf(HMODULE module, std::string& utf8Path);
} // namespace kernel32::detail
