#pragma once

// The calling thread's hard-error dialogs off while a load runs, as the restricted and flags loaders
// load: the thread's own mode, never the process's, so other threads keep their dialogs.

#include <kernel32/Kernel32.h>

namespace storage::sharedlib::windows {

class QuietErrorMode {
public:
    QuietErrorMode() noexcept
        : m_set(SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &m_previous) != 0) {}
    // Restoring succeeds and leaves the last error alone, so the load's own error survives it.
    ~QuietErrorMode() {
        if (m_set) {
            SetThreadErrorMode(m_previous, nullptr);
        }
    }
    QuietErrorMode(const QuietErrorMode&) = delete;
    QuietErrorMode& operator=(const QuietErrorMode&) = delete;

private:
    DWORD m_previous = 0;
    bool m_set;
};

} // namespace storage::sharedlib::windows
