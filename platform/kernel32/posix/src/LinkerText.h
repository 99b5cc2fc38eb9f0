#pragma once

#include <kernel32/Kernel32.h>

#include <string>
#include <string_view>

namespace kernel32::detail {

// The Windows code for the dynamic linker's reason of a failed load.
DWORD codeFromLinkerText(std::string_view text) noexcept;
// The Windows code for errno after the file itself could not be opened.
DWORD codeFromOpenError(int error) noexcept;
// ELF's machine number with a name a reader knows: "x86 (machine 3)", or "x86-64 (62)" without the word.
std::string machineText(int machine, bool sayMachine);

} // namespace kernel32::detail
