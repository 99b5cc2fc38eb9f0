#pragma once

// A DLL name as the loader reads it, from an import table or a forwarder (measured against Wine 8's
// loader): trailing spaces dropped, ".dll" appended when the last part has no dot, and the form of
// path it is told apart. Text only: nothing is opened here.

#include <string>
#include <string_view>

namespace storage::sharedlib::image {

struct LoadName {
    enum class Form {
        // No folder part: resolved by name (modules already mapped, then the search folders).
        bare,
        // A folder part, not rooted ("sub\x.dll", ".\x.dll"): the whole of it is looked for under
        // each search folder in turn.
        relative,
        // "C:\x.dll", "\\server\share\x.dll", "\\?\C:\x.dll": that file and no other.
        absolute,
        // "\x.dll": on the current folder's drive.
        rooted,
        // "C:x.dll": in the current folder when it is on that drive, else at the drive's root.
        driveRelative,
        // "\\.\pipe\x", "\\?\GLOBALROOT\...": a device, never a DLL file; not opened.
        device,
    };
    Form form = Form::bare;
    // The name with trailing spaces dropped and ".dll" appended where the loader appends it.
    std::string text;
    // The folder part of a relative, absolute, rooted or drive-relative name, backslashes as slashes
    // (for a drive-relative one, after the drive), and for a "\\?\" name the path as it stands.
    std::string folder;
    // The last part as the file system reads it (trailing dots and spaces dropped, except in a
    // "\\?\" name): the file looked for, and the base name a module loaded from it is known by.
    std::string file;
    // "C:" of an absolute or drive-relative name with a drive, "//server" of a UNC one.
    std::string root;
    // A "\\?\" name, which the system opens as it stands: no "." or ".." resolved.
    bool verbatim = false;
};

LoadName readLoadName(std::string_view name);

} // namespace storage::sharedlib::image
