#pragma once

// A folder added to the process's DLL search with AddDllDirectory for as long as the object holds
// it: loads whose flags include userDirs or defaultDirs (searchFlagsLoader(), and the restricted
// loader for an absolute path) look there, and the library remembers it, so a diagnosis can list
// it. The folder leaves the search on remove() or when the object is destroyed or assigned over.
// Move-only. Any thread may add, remove or destroy, and remove() on one object from several threads
// at once removes it once; moving, assigning and destroying must not overlap another use of the
// same object. add and remove come in both forms: the throwing one raises SharedLibraryException
// with the code and the folder as its path.

#include <storage/sharedlib/ErrorCode.h>
#include <storage/sharedlib/Export.h>
#include <storage/sharedlib/Path.h>

#include <atomic>
#include <vector>

namespace storage::sharedlib {

namespace detail {
struct HeldDllDirectory;
} // namespace detail

class KXSTORAGESHAREDLIB_API DllDirectory {
public:
    // Holds no folder.
    DllDirectory() noexcept = default;

    // Adds `folder`, an absolute path to a folder that exists. Empty after writing `error`: 87 for an
    // empty or relative path, 123 for one with a NUL, 2 when nothing is there, or what the system says.
    static DllDirectory add(const Path& folder, ErrorCode& error);
    static DllDirectory add(const Path& folder);

    DllDirectory(DllDirectory&& other) noexcept;
    // Removes the folder this object held, then takes over the other's.
    DllDirectory& operator=(DllDirectory&& other) noexcept;
    DllDirectory(const DllDirectory&) = delete;
    DllDirectory& operator=(const DllDirectory&) = delete;
    // Removes the folder; a failure is dropped, as a destructor must not throw.
    ~DllDirectory();

    // Takes the folder out of the search and leaves the object empty; nothing to do when it is empty.
    // When the system refuses, `error` says why and the object keeps the folder.
    void remove(ErrorCode& error);
    void remove();

    // Whether the object holds a folder.
    explicit operator bool() const noexcept;
    // The folder as it was given, empty when none is held.
    Path folder() const;

    // The folders the library's DllDirectory objects hold now, in the order the system searches them:
    // the newest first (Wine's order; Windows leaves the order unspecified). A folder added twice is
    // listed twice. Folders other code added with AddDllDirectory are not known.
    static std::vector<Path> heldFolders();

private:
    void removeNoThrow(ErrorCode& error) noexcept;

    // Set while the folder is in the search; the one word a concurrent remove() exchanges.
    std::atomic<detail::HeldDllDirectory*> m_entry{nullptr};
    Path m_folder;
};

} // namespace storage::sharedlib
