#pragma once

// How Windows reads an access form (absolute, a bare file name, or relative with a folder
// part), for a loader that must decide before the system searches.

#include <string_view>

namespace storage::sharedlib::detail {

enum class LibraryPathForm { Absolute, BareName, Relative };

// Separators are backslashes: a drive and a separator, or two separators (UNC, device forms),
// make it absolute. A leading slash, which only a POSIX access form can start with, is absolute
// too. Any other text with a separator or a colon ("plugins\x.dll", "..\x.dll", "C:x.dll",
// "\x.dll") is relative; what is left is a bare name. Slashes count as backslashes.
LibraryPathForm libraryPathForm(std::wstring_view accessForm) noexcept;

// For a relative access form: whether it names its file from the current drive or folder whatever
// folders a search puts before it: rooted ("\x.dll"), on a drive without a separator ("C:x.dll"),
// or starting with a "." or ".." step (".\x.dll", "..\x.dll"). Slashes count as backslashes.
bool startsFromCurrentFolder(std::wstring_view accessForm) noexcept;

// The text given with ERROR_BAD_PATHNAME when the restricted rules turn a relative path down.
extern const char* const relativePathRefusal;

} // namespace storage::sharedlib::detail
