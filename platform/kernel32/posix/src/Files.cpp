// CreateFileW and CloseHandle over open(2), and the views the stand-in does not imitate. Handles
// are slots of a fixed table, claimed and given back by compare-and-swap, so that a bogus or
// closed handle never closes another descriptor, and a child of fork opens files at once.

#include "LastError.h"

#include <kernel32/Kernel32.h>
#include <kxunicode/Utf.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

namespace {

using kernel32::detail::remember;

HANDLE noFile() noexcept { return INVALID_HANDLE_VALUE; } // NOLINT(performance-no-int-to-ptr)

constexpr std::size_t slotCount = 256;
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

HANDLE openForReading(LPCWSTR fileName) noexcept {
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
    // Non-blocking, so that a FIFO does not wait for a writer.
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    struct stat facts {};
    const int error = descriptor < 0 ? errno : ::fstat(descriptor, &facts) != 0 ? errno : 0;
    if (descriptor < 0 || error != 0 || S_ISDIR(facts.st_mode)) {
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

HANDLE WINAPI CreateFileW(LPCWSTR fileName, DWORD access, DWORD /*shareMode*/, LPVOID security, DWORD disposition,
                          DWORD flags, HANDLE templateFile) {
    if (fileName == nullptr || fileName[0] == L'\0') {
        remember(ERROR_PATH_NOT_FOUND, {"the file name is empty"});
        return noFile();
    }
    if (access != GENERIC_READ || disposition != OPEN_EXISTING || security != nullptr || templateFile != nullptr ||
        (flags & ~FILE_ATTRIBUTE_NORMAL) != 0) {
        remember(ERROR_INVALID_PARAMETER, {"the stand-in opens existing files for reading only"});
        return noFile();
    }
    return openForReading(fileName);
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

HANDLE WINAPI CreateFileMappingW(HANDLE /*file*/, LPVOID /*security*/, DWORD /*protect*/, DWORD /*maximumSizeHigh*/,
                                 DWORD /*maximumSizeLow*/, LPCWSTR /*name*/) {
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
