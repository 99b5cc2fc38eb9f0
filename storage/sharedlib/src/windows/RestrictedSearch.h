#pragma once

// How the restricted loader asks the system: never a search that includes the current folder
// or PATH, where anyone who can write there could plant a DLL of the same name.

#include "LoaderFrame.h"

#include <string_view>

namespace storage::sharedlib::windows {

enum class LibraryPathForm { Absolute, BareName, Relative };

// Windows' reading of an access form, whose separators are backslashes: a drive and a separator,
// or two separators (UNC, device forms), make it absolute. A leading slash, which only a POSIX
// access form can start with, is absolute too. Any other text with a separator or a colon
// ("plugins\x.dll", "..\x.dll", "C:x.dll", "\x.dll") is relative; what is left is a bare name.
LibraryPathForm libraryPathForm(std::wstring_view accessForm) noexcept;

// The text given with ERROR_BAD_PATHNAME for a relative path with a folder part.
extern const char* const relativePathRefusal;

// Relative paths with a folder part are refused before any system call. An absolute path
// is loaded with its dependencies from its own folder and the default folders, a bare name
// from the program's folder and System32; both with the thread's hard-error dialogs off.
SystemLoad restrictedSystemLoad() noexcept;

} // namespace storage::sharedlib::windows
