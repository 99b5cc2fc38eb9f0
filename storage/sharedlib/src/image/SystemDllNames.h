#pragma once

// The DLLs every Windows has in System32 that programs commonly import: where no Windows system
// folder is known (off Windows, with Wine not installed), these are not looked for and not blamed.

#include <string>

namespace storage::sharedlib::image {

// Whether `file` ("KERNEL32.dll", ASCII case ignored) is one of them.
bool isSystemDllName(const std::string& file);

} // namespace storage::sharedlib::image
