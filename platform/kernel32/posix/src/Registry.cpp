// The registry calls the library makes, over no registry at all: every key is absent, as a key
// nobody created is on Windows.

#include <kernel32/Kernel32.h>

extern "C" {

LSTATUS WINAPI RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM access, PHKEY result) {
    (void)key;
    (void)subKey;
    (void)options;
    (void)access;
    if (result != nullptr) {
        *result = nullptr;
    }
    return static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND);
}

LSTATUS WINAPI RegEnumValueW(HKEY key, DWORD index, LPWSTR valueName, LPDWORD valueNameLength, LPDWORD reserved,
                             LPDWORD type, LPBYTE data, LPDWORD dataLength) {
    (void)key;
    (void)index;
    (void)valueName;
    (void)valueNameLength;
    (void)reserved;
    (void)type;
    (void)data;
    (void)dataLength;
    return static_cast<LSTATUS>(ERROR_INVALID_HANDLE);
}

LSTATUS WINAPI RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                                LPDWORD dataLength) {
    (void)key;
    (void)valueName;
    (void)reserved;
    (void)type;
    (void)data;
    (void)dataLength;
    return static_cast<LSTATUS>(ERROR_INVALID_HANDLE);
}

LSTATUS WINAPI RegCloseKey(HKEY key) {
    (void)key;
    return static_cast<LSTATUS>(ERROR_INVALID_HANDLE);
}
}
