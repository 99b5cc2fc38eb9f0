// CreateFileW, GetFileInformationByHandle and CloseHandle over open(2), and the views the stand-in
// does not imitate. Handles are slots of a fixed table, claimed and given back by compare-and-swap,
// so that a bogus or closed handle never closes another descriptor, and a child of fork opens
// files at once.

#include "LastError.h"

#include <kernel32/Kernel32.h>
#include <kxunicode/Utf.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

using kernel32::detail::remember;

HANDLE noFile() noexcept { return INVALID_HANDLE_VALUE; } // NOLINT(performance-no-int-to-ptr)

// Files are held only for the length of a query or a load: more than any such holds at once.
constexpr std::size_t slotCount = 4096;
// 0 free (as static storage starts), -1 claimed while its descriptor is being opened, else the
// descriptor plus one.
std::atomic<int> slots[slotCount];
constexpr int freeSlot = 0;
constexpr int claimedSlot = -1;

// Multiples of 4 from 4, as Windows' handles look; never null nor INVALID_HANDLE_VALUE.
HANDLE handleOf(std::size_t slot) noexcept {
    return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>((slot + 1) * 4)); // NOLINT(performance-no-int-to-ptr)
}

std::atomic<int>* slotOf(HANDLE handle) noexcept {
    const auto value = reinterpret_cast<std::uintptr_t>(handle);
    if (value == 0 || value % 4 != 0 || value / 4 > slotCount) {
        return nullptr;
    }
    return &slots[value / 4 - 1];
}

DWORD codeFromErrno(int error) noexcept {
    switch (error) {
    case ENOENT:
        return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
        return ERROR_PATH_NOT_FOUND;
    case ELOOP:
        return ERROR_CANT_RESOLVE_FILENAME;
    case EACCES:
    case EPERM:
    case EISDIR:
        return ERROR_ACCESS_DENIED;
    case ENAMETOOLONG:
        return ERROR_FILENAME_EXCED_RANGE;
    case EMFILE:
    case ENFILE:
        return ERROR_TOO_MANY_OPEN_FILES;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    default:
        return ERROR_ACCESS_DENIED;
    }
}

// 100-nanosecond intervals since 1601, Windows' clock.
FILETIME fileTime(const timespec& time) noexcept {
    constexpr std::int64_t secondsFrom1601To1970 = 11644473600;
    const std::int64_t ticks = (time.tv_sec + secondsFrom1601To1970) * 10000000 + time.tv_nsec / 100;
    const auto value = static_cast<std::uint64_t>(ticks < 0 ? 0 : ticks);
    return FILETIME{static_cast<DWORD>(value), static_cast<DWORD>(value >> 32)};
}

HANDLE openFile(LPCWSTR fileName, bool queryOnly, bool folderAllowed) noexcept {
    std::string path;
    try {
        if (kx::unicode::toUtf8(std::wstring_view(fileName), path, kx::unicode::OnInvalid::reject) !=
            kx::unicode::npos) {
            remember(ERROR_INVALID_NAME, {"the file name is not valid Unicode"});
            return noFile();
        }
    } catch (...) {
        kernel32::detail::rememberCurrentException();
        return noFile();
    }
    std::size_t slot = 0;
    int expected = freeSlot;
    while (slot < slotCount && !slots[slot].compare_exchange_strong(expected, claimedSlot)) {
        expected = freeSlot;
        ++slot;
    }
    if (slot == slotCount) {
        remember(ERROR_TOO_MANY_OPEN_FILES, {"every file handle of the stand-in is in use"});
        return noFile();
    }
    // A query opens nothing a FIFO or a device would notice; a read does not wait for a FIFO's writer.
    const int descriptor =
        ::open(path.c_str(), queryOnly ? O_PATH | O_CLOEXEC : O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    struct stat facts {};
    const int error = descriptor < 0 ? errno : ::fstat(descriptor, &facts) != 0 ? errno : 0;
    if (descriptor < 0 || error != 0 || (S_ISDIR(facts.st_mode) && !folderAllowed)) {
        if (descriptor >= 0) {
            ::close(descriptor);
        }
        slots[slot].store(freeSlot);
        // A folder opens on Windows only with FILE_FLAG_BACKUP_SEMANTICS.
        remember(error != 0 ? codeFromErrno(error) : ERROR_ACCESS_DENIED,
                 {path, ": ", error != 0 ? std::strerror(error) : "Is a directory"});
        return noFile();
    }
    slots[slot].store(descriptor + 1);
    return handleOf(slot);
}

} // namespace

extern "C" {

HANDLE WINAPI CreateFileW(LPCWSTR fileName, DWORD access, DWORD /*shareMode*/, LPSECURITY_ATTRIBUTES security,
                          DWORD disposition, DWORD flags, HANDLE templateFile) {
    if (fileName == nullptr || fileName[0] == L'\0') {
        remember(ERROR_PATH_NOT_FOUND, {"the file name is empty"});
        return noFile();
    }
    if ((access != 0 && access != GENERIC_READ) || disposition != OPEN_EXISTING || security != nullptr ||
        templateFile != nullptr || (flags & ~(FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS)) != 0) {
        remember(ERROR_INVALID_PARAMETER, {"the stand-in opens existing files to query or read them only"});
        return noFile();
    }
    return openFile(fileName, access == 0, (flags & FILE_FLAG_BACKUP_SEMANTICS) != 0);
}

BOOL WINAPI GetFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION information) {
    std::atomic<int>* slot = slotOf(file);
    const int held = slot != nullptr ? slot->load() : freeSlot;
    if (held <= 0) {
        remember(ERROR_INVALID_HANDLE, {"the handle is not an open file of the stand-in's"});
        return 0;
    }
    if (information == nullptr) {
        remember(ERROR_INVALID_PARAMETER, {"no information to fill"});
        return 0;
    }
    struct stat st {};
    if (::fstat(held - 1, &st) != 0) {
        remember(codeFromErrno(errno), {std::strerror(errno)});
        return 0;
    }
    const auto device = static_cast<std::uint64_t>(st.st_dev);
    const auto inode = static_cast<std::uint64_t>(st.st_ino);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    information->dwFileAttributes = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
    information->ftCreationTime = fileTime(st.st_ctim);
    information->ftLastAccessTime = fileTime(st.st_atim);
    information->ftLastWriteTime = fileTime(st.st_mtim);
    information->dwVolumeSerialNumber = static_cast<DWORD>(device ^ (device >> 32));
    information->nFileSizeHigh = static_cast<DWORD>(size >> 32);
    information->nFileSizeLow = static_cast<DWORD>(size);
    information->nNumberOfLinks = static_cast<DWORD>(st.st_nlink);
    information->nFileIndexHigh = static_cast<DWORD>(inode >> 32);
    information->nFileIndexLow = static_cast<DWORD>(inode);
    return 1;
}

BOOL WINAPI CloseHandle(HANDLE object) {
    std::atomic<int>* slot = slotOf(object);
    int held = slot != nullptr ? slot->load() : freeSlot;
    while (held > 0 && !slot->compare_exchange_weak(held, freeSlot)) {
    }
    if (held <= 0) {
        remember(ERROR_INVALID_HANDLE, {"the handle is not an open file of the stand-in's"});
        return 0;
    }
    ::close(held - 1);
    return 1;
}

HANDLE WINAPI CreateFileMappingW(HANDLE /*file*/, LPSECURITY_ATTRIBUTES /*security*/, DWORD /*protect*/,
                                 DWORD /*maximumSizeHigh*/, DWORD /*maximumSizeLow*/, LPCWSTR /*name*/) {
    remember(ERROR_NOT_SUPPORTED, {"the stand-in has no file mappings"});
    return nullptr;
}

LPVOID WINAPI MapViewOfFile(HANDLE /*mapping*/, DWORD /*access*/, DWORD /*offsetHigh*/, DWORD /*offsetLow*/,
                            SIZE_T /*bytes*/) {
    remember(ERROR_NOT_SUPPORTED, {"the stand-in has no file mappings"});
    return nullptr;
}

BOOL WINAPI UnmapViewOfFile(LPCVOID /*base*/) {
    remember(ERROR_NOT_SUPPORTED, {"the stand-in has no file mappings"});
    return 0;
}

} // extern "C"
