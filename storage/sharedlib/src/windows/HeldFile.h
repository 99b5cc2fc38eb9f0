#pragma once

// A file held open so that it stays the file it was when it was checked: others may read it, but
// while it is held nobody can write it, rename it, delete it or rename another file over its path.

#include <kernel32/Kernel32.h>

#include <string>

namespace storage::sharedlib::windows {

// The system's "no file", a pointer made of -1.
inline HANDLE noFile() noexcept { return INVALID_HANDLE_VALUE; } // NOLINT(performance-no-int-to-ptr)

class HeldFile {
public:
    // Not held, with the thread's last error set, when the file cannot be opened so.
    explicit HeldFile(const std::wstring& path) noexcept;
    ~HeldFile();
    HeldFile(HeldFile&& other) noexcept;
    HeldFile& operator=(HeldFile&&) = delete;
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;

    bool held() const noexcept { return m_handle != noFile(); }
    HANDLE handle() const noexcept { return m_handle; }

    // Whether the system mapped `module` from this very file, whatever names either goes by (the
    // system compares an image view of the module with a view of the held file); false also when
    // the system cannot say.
    bool isMappedAs(HMODULE module) const noexcept;

private:
    HANDLE m_handle;
};

} // namespace storage::sharedlib::windows
