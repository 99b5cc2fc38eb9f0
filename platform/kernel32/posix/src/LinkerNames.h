#pragma once

#include "ModuleTable.h"

#include <cstddef>
#include <string>

namespace kernel32::detail {

// The names the dynamic linker is given for the files the stand-in checked. The linker keeps every
// name an image was opened by while the image stays mapped, and answers a later open of such a name
// with that image, opening nothing. A checked file is handed over as the /proc name of the
// descriptor it was checked through, and the descriptor is closed once the linker is done with it,
// so no module keeps one open. A name is never given for a second file (each new one is spelt with
// a serial of its own), and a file loaded again gets its image's name back only while the image is
// sure to answer to it, or while the name opens the file just checked; else a new one. All of it
// runs under the loader lock.

// One load through a descriptor's name, from the choice of the name to the end of the linker's
// call. Loads nest when constructors load libraries; while one runs, the module it maps is named
// by `path`, as after the load.
class NamedLoad {
public:
    // "/proc/self/fd/", a serial's 64 steps of at most two characters, a descriptor's digits, NUL.
    static constexpr std::size_t s_nameSize = 14 + 128 + 11 + 1;

    NamedLoad(const FileId& file, int descriptor, const std::string& path) noexcept;
    ~NamedLoad();
    NamedLoad(const NamedLoad&) = delete;
    NamedLoad& operator=(const NamedLoad&) = delete;

    const char* linkerName() const noexcept { return m_name; }
    // The linker mapped `image` for the name; a module is about to hold it.
    void mapped(const void* image) noexcept;

    // The path of the module the linker knows by `linkerName` while its load runs, or null.
    static const std::string* pathBeingLoaded(const char* linkerName) noexcept;

private:
    char m_name[s_nameSize];
    FileId m_file;
    const std::string& m_path;
    NamedLoad* m_outer;
    // A copy of the checked descriptor at the number the name was first spelt with, while the load runs.
    int m_lent = -1;
};

// The last module holding `image`, mapped from `file`, let it go; `mapped` says whether the image
// stayed mapped (held elsewhere, or never unloaded).
void releaseLinkerName(const FileId& file, const void* image, bool mapped) noexcept;
// No module holds the image mapped for `file`: its name is not handed out again.
void forgetLinkerName(const FileId& file) noexcept;

} // namespace kernel32::detail
