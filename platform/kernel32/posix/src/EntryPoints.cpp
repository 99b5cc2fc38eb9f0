#include "LastError.h"
#include "Loader.h"
#include "Messages.h"

#include <kernel32/Kernel32.h>

extern "C" {

HMODULE WINAPI LoadLibraryW(LPCWSTR fileName) {
    try {
        return kernel32::detail::loadLibrary(fileName);
    } catch (...) {
        kernel32::detail::rememberCurrentException();
        return nullptr;
    }
}

FARPROC WINAPI GetProcAddress(HMODULE module, LPCSTR procName) {
    return kernel32::detail::getProcAddress(module, procName);
}

BOOL WINAPI FreeLibrary(HMODULE module) { return kernel32::detail::freeLibrary(module); }

DWORD WINAPI GetLastError() { return kernel32::detail::lastError(); }

void WINAPI SetLastError(DWORD errorCode) { kernel32::detail::setLastError(errorCode); }

DWORD WINAPI FormatMessageW(DWORD flags, LPCVOID /*source*/, DWORD messageId, DWORD /*languageId*/, LPWSTR buffer,
                            DWORD size, va_list* /*arguments*/) {
    return kernel32::detail::formatSystemMessage(flags, messageId, buffer, size);
}

void WINAPI InitializeSRWLock(PSRWLOCK lock) { pthread_rwlock_init(&lock->impl, nullptr); }

void WINAPI AcquireSRWLockExclusive(PSRWLOCK lock) { pthread_rwlock_wrlock(&lock->impl); }

void WINAPI ReleaseSRWLockExclusive(PSRWLOCK lock) { pthread_rwlock_unlock(&lock->impl); }

void WINAPI AcquireSRWLockShared(PSRWLOCK lock) { pthread_rwlock_rdlock(&lock->impl); }

void WINAPI ReleaseSRWLockShared(PSRWLOCK lock) { pthread_rwlock_unlock(&lock->impl); }

} // extern "C"
