// The thread's error mode. POSIX shows no hard-error dialogs, so the mode only has to be kept.

#include <kernel32/Kernel32.h>

namespace {

constexpr DWORD kKnownModes = SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX;

// Trivially destructible, so a library destructor running at thread exit may still set it.
thread_local DWORD threadErrorMode = 0;

} // namespace

extern "C" {

BOOL WINAPI SetThreadErrorMode(DWORD newMode, LPDWORD oldMode) {
    if ((newMode & ~kKnownModes) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (oldMode != nullptr) {
        *oldMode = threadErrorMode;
    }
    threadErrorMode = newMode;
    return 1;
}

DWORD WINAPI GetThreadErrorMode() { return threadErrorMode; }

} // extern "C"
