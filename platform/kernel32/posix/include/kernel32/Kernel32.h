#pragma once

// POSIX stand-in for the slice of kernel32 that the loader and the logger call.
// Same names, types, error numbers and semantics as on Windows; modules come from dlopen.
// Every function may be called from any thread; the last error is per thread.
// As with Windows' loader lock, an image's constructors and destructors run under one process-wide
// recursive lock: they may load and free libraries, but must not wait for another thread that does.
// A child of fork may load at once, whatever other threads of the parent were doing.
//
// Promised, as Windows does it: GetProcAddress finds only what the module itself defines, never a
// dependency's symbol, and no thread-local variable (ERROR_PROC_NOT_FOUND, saying so); a handle that
// is null, bogus, freed or differs from a handed-out one in any bit fails with a code and never
// reaches the dynamic linker; the same file loaded twice gives the same handle; the file checked
// (FIFOs, devices, truncated or foreign images fail with 193) is the file mapped, even if another is
// renamed over the path meanwhile, and no module keeps a descriptor open once its load has returned
// (Windows has no limit to run into); running out of descriptors is ERROR_TOO_MANY_OPEN_FILES; a
// module asked for its file from its own constructors is named by the path it is being loaded by.
// A load of an image whose unload is under way (from its own destructors) fails with
// ERROR_MOD_NOT_FOUND and says so, since the dynamic linker unmaps it regardless. The stand-in's own
// share of a load or a free does not grow with the number of modules loaded (the dynamic linker's
// does). An exception that escapes an image's constructor or destructor function ends the process
// at once, naming the library, since the dynamic linker cannot recover from it; one thrown in a
// static object's destructor (noexcept unless declared otherwise) ends it through std::terminate
// inside the image, before the stand-in sees it, and so without the library's name.
// Not promised: the dynamic linker's own list (dladdr, debuggers) names a checked module by a
// descriptor's /proc name ("/proc/self/fd/./5"), however the stand-in names it. The dependencies
// the dynamic linker finds by itself (DT_NEEDED, and a bare name not on the run path or
// LD_LIBRARY_PATH) are opened unchecked, so a FIFO there blocks and a truncated one raises SIGBUS;
// an image truncated in place while it is being mapped raises SIGBUS too.

#include <kernel32/Export.h>

#include <pthread.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#define WINAPI

using DWORD = std::uint32_t;
using BOOL = int;
using WCHAR = wchar_t;
using LPCWSTR = const wchar_t*;
using LPWSTR = wchar_t*;
using LPCSTR = const char*;
using LPSTR = char*;
using WORD = std::uint16_t;
using LONG = std::int32_t;
using ULONG_PTR = std::uintptr_t;
using LPCVOID = const void*;
using INT_PTR = std::intptr_t;

// Opaque, as on Windows: module handles are only compared and handed back.
struct ModuleHandleTag;
using HMODULE = ModuleHandleTag*;
using FARPROC = INT_PTR(WINAPI*)();

// A resource or export named by number: GetProcAddress takes a name below 0x10000 as an ordinal.
// Shared objects have no ordinals, so such a look-up fails with ERROR_PROC_NOT_FOUND, saying so.
#define MAKEINTRESOURCEA(i) (reinterpret_cast<LPSTR>(static_cast<ULONG_PTR>(static_cast<WORD>(i))))

constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
constexpr DWORD ERROR_TOO_MANY_OPEN_FILES = 4;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_NOT_SUPPORTED = 50;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr DWORD ERROR_INVALID_NAME = 123;
constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
constexpr DWORD ERROR_PROC_NOT_FOUND = 127;
constexpr DWORD ERROR_BAD_EXE_FORMAT = 193;
constexpr DWORD ERROR_FILENAME_EXCED_RANGE = 206;
constexpr DWORD ERROR_MR_MID_NOT_FOUND = 317;
constexpr DWORD ERROR_DLL_INIT_FAILED = 1114;
constexpr DWORD ERROR_INTERNAL_ERROR = 1359;

constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x00000200;
constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x00001000;

// Windows' lock is one pointer and needs no destruction; glibc's rwlock holds
// no resources either, so a statically initialised one never needs destroying.
struct SRWLOCK {
    pthread_rwlock_t impl;
};
using PSRWLOCK = SRWLOCK*;
#define SRWLOCK_INIT                                                                                                   \
    { PTHREAD_RWLOCK_INITIALIZER }

// A failing call also leaves the dynamic linker's reason with the thread; FormatMessageW appends it, in
// parentheses, to the text of the same code, and SetLastError forgets it. The reason quotes a caller's
// path or name, so it is written as the diagnostic records write a value: as it is, or in double quotes
// with its controls, separators and bidirectional marks escaped. Calls that succeed leave the
// last error alone. A null or empty file name is ERROR_INVALID_PARAMETER, as on Windows.
extern "C" {
KERNEL32_API HMODULE WINAPI LoadLibraryW(LPCWSTR fileName);
KERNEL32_API FARPROC WINAPI GetProcAddress(HMODULE module, LPCSTR procName);
KERNEL32_API BOOL WINAPI FreeLibrary(HMODULE module);
KERNEL32_API DWORD WINAPI GetLastError();
KERNEL32_API void WINAPI SetLastError(DWORD errorCode);
// Only FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, in English whatever the language.
KERNEL32_API DWORD WINAPI FormatMessageW(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPWSTR buffer,
                                         DWORD size, va_list* arguments);

KERNEL32_API void WINAPI InitializeSRWLock(PSRWLOCK lock);
KERNEL32_API void WINAPI AcquireSRWLockExclusive(PSRWLOCK lock);
KERNEL32_API void WINAPI ReleaseSRWLockExclusive(PSRWLOCK lock);
KERNEL32_API void WINAPI AcquireSRWLockShared(PSRWLOCK lock);
KERNEL32_API void WINAPI ReleaseSRWLockShared(PSRWLOCK lock);
}

// Which module holds an address, and the file it was mapped from. Module handles here are what
// LoadLibraryW returned or, as on Windows, a module's base address; a null module is the program.
// A module is named, whichever way it is asked, by the full path it was loaded by: absolute
// against the current folder (however deep) and lexically normalised, links not resolved, as on
// Windows; a file deleted since keeps its name. Unlike Windows, the name is made lexically while
// the system opens the file by following links, so a link to a folder followed by ".." names a
// file beside the link while the one mapped is beside its target. Modules LoadLibraryW did not
// load are named by the dynamic linker's name for them, made the same way, and the program by the
// kernel's name for it (links resolved). Both answer under the loader lock: an address in the vDSO
// (no file) or in a module being unloaded is ERROR_MOD_NOT_FOUND, never a read of freed memory.
// GetModuleFileNameW writes at most `size` characters with the NUL; a longer name is cut to size - 1,
// NUL-terminated, and the call returns `size` with ERROR_INSUFFICIENT_BUFFER. Success leaves the last
// error alone.
constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT = 0x00000002;
constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS = 0x00000004;

extern "C" {
// Only FROM_ADDRESS | UNCHANGED_REFCOUNT (a base address has no count here to raise); an address in
// no module is ERROR_MOD_NOT_FOUND, and a null one means the program, as on Windows.
KERNEL32_API BOOL WINAPI GetModuleHandleExW(DWORD flags, LPCWSTR moduleName, HMODULE* module);
KERNEL32_API DWORD WINAPI GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size);
}

// Loading with a chosen search, and the thread's error mode.
// LoadLibraryExW takes `file` null and `flags` either 0 or LOAD_WITH_ALTERED_SEARCH_PATH (it is then
// LoadLibraryW) or made of the five LOAD_LIBRARY_SEARCH_* values below; anything else, the altered
// search beside a LOAD_LIBRARY_SEARCH_* value included, is ERROR_INVALID_PARAMETER, as on Windows.
// With LOAD_LIBRARY_SEARCH_* values: an absolute path (leading '/') is loaded as it stands; a relative
// path starting with "./" or "../" (or ".\" or "..\") is ERROR_BAD_PATHNAME (Wine looks for it below
// each folder; whether Windows reads it from the current folder is not documented, and the flags
// loader refuses it first); any other path that is not a full one, with DLL_LOAD_DIR (which wants
// one), ERROR_INVALID_PARAMETER.
// Any other relative path or bare name is looked for below each folder the flags name, its
// backslashes read as separators, as Windows reads them, in Windows' order: the program's folder
// (APPLICATION_DIR), the folders AddDllDirectory added, newest first, then SetDllDirectoryW's
// (USER_DIRS), and the folder the C library came from and its twin with or without "/usr"
// (SYSTEM32); DEFAULT_DIRS is the three. Never the current folder, LD_LIBRARY_PATH or the dynamic
// linker's search: ERROR_MOD_NOT_FOUND when none holds it.
// What POSIX cannot imitate: the dynamic linker finds a library's own dependencies its own way,
// whatever the flags (so DLL_LOAD_DIR and the altered search change nothing here), and LoadLibraryW's
// search for a bare name is the dynamic linker's, which SetDllDirectoryW does not change.
// No error dialogs exist here: the thread's mode is only kept, for GetThreadErrorMode.
using HANDLE = void*;
using LPDWORD = DWORD*;

constexpr DWORD ERROR_BAD_PATHNAME = 161;

constexpr DWORD LOAD_WITH_ALTERED_SEARCH_PATH = 0x00000008;
constexpr DWORD LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR = 0x00000100;
constexpr DWORD LOAD_LIBRARY_SEARCH_APPLICATION_DIR = 0x00000200;
constexpr DWORD LOAD_LIBRARY_SEARCH_USER_DIRS = 0x00000400;
constexpr DWORD LOAD_LIBRARY_SEARCH_SYSTEM32 = 0x00000800;
constexpr DWORD LOAD_LIBRARY_SEARCH_DEFAULT_DIRS = 0x00001000;

constexpr DWORD SEM_FAILCRITICALERRORS = 0x0001;
constexpr DWORD SEM_NOGPFAULTERRORBOX = 0x0002;
constexpr DWORD SEM_NOOPENFILEERRORBOX = 0x8000;

extern "C" {
KERNEL32_API HMODULE WINAPI LoadLibraryExW(LPCWSTR fileName, HANDLE file, DWORD flags);
// Modes other than the three SEM_ values above are ERROR_INVALID_PARAMETER; `oldMode` may be null.
KERNEL32_API BOOL WINAPI SetThreadErrorMode(DWORD newMode, LPDWORD oldMode);
KERNEL32_API DWORD WINAPI GetThreadErrorMode();
}

// The folders a LOAD_LIBRARY_SEARCH_USER_DIRS search goes through. AddDllDirectory takes an absolute
// path ('/' first) to something that exists, which it does not check further (a file is taken, as
// Windows takes it): null, empty or relative is ERROR_INVALID_PARAMETER, not valid Unicode
// ERROR_INVALID_NAME, nothing there ERROR_FILE_NOT_FOUND. Each call gives a cookie of its own, the same
// folder twice included. RemoveDllDirectory takes each cookie once: null, unknown or already removed is
// ERROR_INVALID_PARAMETER (Windows does not promise to notice). SetDllDirectoryW keeps a copy of the text
// as given, null forgets it; GetDllDirectoryW hands it out with Windows' length rules, and 0, with the
// last error left alone, when none or an empty one is set.
using DLL_DIRECTORY_COOKIE = void*;

extern "C" {
KERNEL32_API DLL_DIRECTORY_COOKIE WINAPI AddDllDirectory(LPCWSTR newDirectory);
KERNEL32_API BOOL WINAPI RemoveDllDirectory(DLL_DIRECTORY_COOKIE cookie);
KERNEL32_API BOOL WINAPI SetDllDirectoryW(LPCWSTR pathName);
KERNEL32_API DWORD WINAPI GetDllDirectoryW(DWORD bufferLength, LPWSTR buffer);
}

// The folders a DLL search goes through, the environment, and the registry (which holds the
// KnownDLLs list). GetSystemDirectoryW is the folder the C
// library was loaded from, GetWindowsDirectoryW its parent. Each returns the length written without
// the NUL, or, when `size` is too small, the size needed with it; 0 on failure. A variable that is
// not set is ERROR_ENVVAR_NOT_FOUND. PATH comes in Windows' form, its folders separated by ';'
// instead of ':'; a folder whose name holds a ';', which that form cannot carry, is left out.
// There is no registry here: RegOpenKeyExW finds no key (ERROR_FILE_NOT_FOUND), so every value has
// its default (SafeDllSearchMode on, no KnownDLLs, no DevOverrideEnable).
using UINT = unsigned int;
using LSTATUS = long;
using REGSAM = DWORD;
using LPBYTE = unsigned char*;
struct RegistryKeyTag;
using HKEY = RegistryKeyTag*;
using PHKEY = HKEY*;
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000002u)))

constexpr DWORD ERROR_ENVVAR_NOT_FOUND = 203;
constexpr DWORD ERROR_MORE_DATA = 234;
constexpr DWORD ERROR_NO_MORE_ITEMS = 259;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_DWORD = 4;
constexpr REGSAM KEY_QUERY_VALUE = 0x0001;

extern "C" {
KERNEL32_API UINT WINAPI GetSystemDirectoryW(LPWSTR buffer, UINT size);
KERNEL32_API UINT WINAPI GetWindowsDirectoryW(LPWSTR buffer, UINT size);
KERNEL32_API DWORD WINAPI GetCurrentDirectoryW(DWORD size, LPWSTR buffer);
KERNEL32_API DWORD WINAPI GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size);
KERNEL32_API LSTATUS WINAPI RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM access, PHKEY result);
KERNEL32_API LSTATUS WINAPI RegEnumValueW(HKEY key, DWORD index, LPWSTR valueName, LPDWORD valueNameLength,
                                          LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD dataLength);
KERNEL32_API LSTATUS WINAPI RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                                             LPDWORD dataLength);
KERNEL32_API LSTATUS WINAPI RegCloseKey(HKEY key);
}

// Files, as the diagnosis and the signed-only loader ask for them. CreateFileW opens an existing file
// (OPEN_EXISTING, no security or template) either to query it only (no access: its identity, what
// every name of one file shares, a link's or a hard link's; a FIFO or a device notices nothing) or
// for reading (GENERIC_READ); flags may be FILE_ATTRIBUTE_NORMAL and FILE_FLAG_BACKUP_SEMANTICS,
// without which a folder is ERROR_ACCESS_DENIED as on Windows; anything else is
// ERROR_INVALID_PARAMETER. Links are followed. The volume serial number is the device number
// folded to 32 bits and the file index the inode. A handle CreateFileW did not give, or one already
// closed, is ERROR_INVALID_HANDLE in every call taking it. Not imitated: share modes (POSIX has
// none, so nothing stops another process writing, renaming or deleting an open file) and views
// (CreateFileMappingW and MapViewOfFile fail with ERROR_NOT_SUPPORTED): the only caller needs them
// once a signature has verified, which no file can here, as there is no Authenticode (see
// wintrust/WinTrust.h).
struct SECURITY_ATTRIBUTES;
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;
using LPVOID = void*;
using SIZE_T = std::size_t;
struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};
struct BY_HANDLE_FILE_INFORMATION {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD dwVolumeSerialNumber;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD nNumberOfLinks;
    DWORD nFileIndexHigh;
    DWORD nFileIndexLow;
};
using LPBY_HANDLE_FILE_INFORMATION = BY_HANDLE_FILE_INFORMATION*;
#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1)))

constexpr DWORD ERROR_SHARING_VIOLATION = 32;
constexpr DWORD GENERIC_READ = 0x80000000;
constexpr DWORD FILE_SHARE_READ = 0x00000001;
constexpr DWORD FILE_SHARE_WRITE = 0x00000002;
constexpr DWORD FILE_SHARE_DELETE = 0x00000004;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD FILE_FLAG_BACKUP_SEMANTICS = 0x02000000;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x00000010;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x00000080;
constexpr DWORD ERROR_CANT_RESOLVE_FILENAME = 1921;
constexpr DWORD PAGE_READONLY = 0x02;
constexpr DWORD FILE_MAP_READ = 0x0004;

extern "C" {
KERNEL32_API HANDLE WINAPI CreateFileW(LPCWSTR fileName, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES security,
                                       DWORD disposition, DWORD flags, HANDLE templateFile);
KERNEL32_API BOOL WINAPI GetFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION information);
KERNEL32_API BOOL WINAPI CloseHandle(HANDLE object);
KERNEL32_API HANDLE WINAPI CreateFileMappingW(HANDLE file, LPSECURITY_ATTRIBUTES security, DWORD protect,
                                              DWORD maximumSizeHigh, DWORD maximumSizeLow, LPCWSTR name);
KERNEL32_API LPVOID WINAPI MapViewOfFile(HANDLE mapping, DWORD access, DWORD offsetHigh, DWORD offsetLow, SIZE_T bytes);
KERNEL32_API BOOL WINAPI UnmapViewOfFile(LPCVOID base);
}
