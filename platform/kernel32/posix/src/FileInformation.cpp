// CreateFileW, GetFileInformationByHandle and CloseHandle for what the library asks of them: a
// handle that only queries a file (an O_PATH descriptor, which opens nothing a FIFO or a device
// would notice), and the file's identity through it.

#include <kernel32/Kernel32.h>

#include "LastError.h"

#include <kxunicode/Utf.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <mutex>
#include <new>
#include <string>
#include <unordered_set>

namespace {

using kernel32::detail::setLastError;

// Only descriptors handed out here are handles: a bogus value never closes someone else's descriptor.
// The lock is held across fork, so a child never inherits it taken.
std::mutex handlesLock;
std::unordered_set<int>& openHandles() {
    static auto* handles = new std::unordered_set<int>(); // never destroyed: used until the process ends
    return *handles;
}

void lockBeforeFork() { handlesLock.lock(); }
void unlockAfterFork() { handlesLock.unlock(); }
const bool forkHandlersInstalled = pthread_atfork(lockBeforeFork, unlockAfterFork, unlockAfterFork) == 0;

// Windows' handles are multiples of four; the descriptor is recovered by division.
HANDLE handleOf(int fd) {
    return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(fd + 1) * 4); // NOLINT(performance-no-int-to-ptr)
}

HANDLE failed(DWORD code) {
    setLastError(code);
    return INVALID_HANDLE_VALUE; // NOLINT(performance-no-int-to-ptr): Windows' value, a pointer made of -1
}

bool decoded(HANDLE handle, int& fd) {
    const auto value = reinterpret_cast<std::uintptr_t>(handle);
    if (value == 0 || value % 4 != 0 || value / 4 - 1 > static_cast<std::uintptr_t>(std::numeric_limits<int>::max())) {
        return false;
    }
    fd = static_cast<int>(value / 4 - 1);
    return true;
}

bool isOpen(HANDLE handle, int& fd) {
    const std::lock_guard<std::mutex> guard(handlesLock);
    return decoded(handle, fd) && openHandles().count(fd) != 0;
}

DWORD codeOf(int error) {
    switch (error) {
    case ENOENT:
        return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
        return ERROR_PATH_NOT_FOUND;
    case ELOOP:
        return ERROR_CANT_RESOLVE_FILENAME;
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
FILETIME fileTime(const timespec& time) {
    constexpr std::int64_t secondsFrom1601To1970 = 11644473600;
    const std::int64_t ticks = (time.tv_sec + secondsFrom1601To1970) * 10000000 + time.tv_nsec / 100;
    const auto value = static_cast<std::uint64_t>(ticks < 0 ? 0 : ticks);
    return FILETIME{static_cast<DWORD>(value), static_cast<DWORD>(value >> 32)};
}

HANDLE createFile(LPCWSTR fileName, DWORD access, LPSECURITY_ATTRIBUTES security, DWORD disposition, DWORD flags,
                  HANDLE templateFile) {
    if (!forkHandlersInstalled) {
        return failed(ERROR_NOT_ENOUGH_MEMORY);
    }
    if (access != 0 || security != nullptr || disposition != OPEN_EXISTING || templateFile != nullptr ||
        (flags & ~FILE_FLAG_BACKUP_SEMANTICS) != 0 || fileName == nullptr) {
        return failed(ERROR_INVALID_PARAMETER);
    }
    std::string path;
    if (kx::unicode::toUtf8(std::wstring_view(fileName), path, kx::unicode::OnInvalid::reject) != kx::unicode::npos) {
        return failed(ERROR_INVALID_NAME);
    }
    if (path.empty()) {
        return failed(ERROR_PATH_NOT_FOUND);
    }
    const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) {
        return failed(codeOf(errno));
    }
    struct stat st {};
    if ((flags & FILE_FLAG_BACKUP_SEMANTICS) == 0 && (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode))) {
        ::close(fd);
        return failed(ERROR_ACCESS_DENIED);
    }
    try {
        const std::lock_guard<std::mutex> guard(handlesLock);
        openHandles().insert(fd);
    } catch (...) {
        ::close(fd);
        throw;
    }
    return handleOf(fd);
}

} // namespace

extern "C" {

HANDLE WINAPI CreateFileW(LPCWSTR fileName, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                          DWORD disposition, DWORD flags, HANDLE templateFile) {
    (void)share;
    try {
        return createFile(fileName, access, security, disposition, flags, templateFile);
    } catch (const std::bad_alloc&) {
        return failed(ERROR_NOT_ENOUGH_MEMORY);
    }
}

BOOL WINAPI GetFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION information) {
    int fd = -1;
    if (!isOpen(file, fd)) {
        setLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    if (information == nullptr) {
        setLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        setLastError(codeOf(errno));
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
    int fd = -1;
    {
        const std::lock_guard<std::mutex> guard(handlesLock);
        if (!decoded(object, fd) || openHandles().erase(fd) == 0) {
            setLastError(ERROR_INVALID_HANDLE);
            return 0;
        }
    }
    ::close(fd);
    return 1;
}
}
