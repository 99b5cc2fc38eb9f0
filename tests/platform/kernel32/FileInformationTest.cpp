// CreateFileW and GetFileInformationByHandle as the diagnosis asks them: a handle that only queries,
// and the one identity every name of a file shares; and PATH in Windows' form.

#include "Kernel32TestSupport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

namespace k32test {
namespace {

HANDLE query(const std::string& path, DWORD flags = FILE_FLAG_BACKUP_SEMANTICS) {
    return CreateFileW(widen(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, flags, nullptr);
}

// The file index and volume, or {0, 0} with the last error set.
std::pair<std::uint64_t, DWORD> identityOf(const std::string& path) {
    const HANDLE handle = query(path);
    if (handle == INVALID_HANDLE_VALUE) {
        return {0, 0};
    }
    BY_HANDLE_FILE_INFORMATION information{};
    const BOOL known = GetFileInformationByHandle(handle, &information);
    EXPECT_EQ(CloseHandle(handle), 1);
    if (known == 0) {
        return {0, 0};
    }
    return {(std::uint64_t{information.nFileIndexHigh} << 32) | information.nFileIndexLow,
            information.dwVolumeSerialNumber};
}

TEST(Kernel32FileInformation, EveryNameOfAFileHasItsIdentityAndACopyHasItsOwn) {
    ScratchDir scratch;
    const std::string file = scratch.write("a.dll", "contents");
    const std::string copy = scratch.write("copy.dll", "contents");
    ASSERT_EQ(::symlink("a.dll", (scratch.path() + "/link.dll").c_str()), 0);
    ASSERT_EQ(::link(file.c_str(), (scratch.path() + "/hard.dll").c_str()), 0);
    const auto identity = identityOf(file);
    ASSERT_NE(identity.first, 0u) << GetLastError();
    EXPECT_EQ(identityOf(scratch.path() + "/link.dll"), identity);
    EXPECT_EQ(identityOf(scratch.path() + "/hard.dll"), identity);
    EXPECT_NE(identityOf(copy), identity);
}

// A FIFO is only queried, never opened for reading, so no writer is waited for.
TEST(Kernel32FileInformation, QueriesAFifoWithoutWaitingForAWriter) {
    ScratchDir scratch;
    ASSERT_EQ(::mkfifo((scratch.path() + "/fifo.dll").c_str(), 0600), 0);
    EXPECT_NE(identityOf(scratch.path() + "/fifo.dll").first, 0u) << GetLastError();
}

TEST(Kernel32FileInformation, FailsAsWindowsFails) {
    ScratchDir scratch;
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(query(scratch.path() + "/absent.dll"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(query(scratch.path(), 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // Read as well as queried, a folder still needs FILE_FLAG_BACKUP_SEMANTICS; writing is not offered.
    EXPECT_EQ(
        CreateFileW(widen(scratch.path()).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr),
        INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(CreateFileW(widen(scratch.path() + "/absent.dll").c_str(), 0x40000000u, FILE_SHARE_READ, nullptr,
                          OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    ASSERT_EQ(::symlink("loop", (scratch.path() + "/loop").c_str()), 0);
    EXPECT_EQ(query(scratch.path() + "/loop"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_CANT_RESOLVE_FILENAME);
}

// A value no CreateFileW gave, or one closed already, touches no descriptor of the process.
TEST(Kernel32FileInformation, AHandleNotHandedOutOrClosedIsInvalid) {
    ScratchDir scratch;
    const HANDLE handle = query(scratch.write("a.dll", "x"));
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    ASSERT_EQ(CloseHandle(handle), 1);
    BY_HANDLE_FILE_INFORMATION information{};
    for (const HANDLE bogus : {handle, static_cast<HANDLE>(nullptr), reinterpret_cast<HANDLE>(std::uintptr_t{8}),
                               reinterpret_cast<HANDLE>(std::uintptr_t{7})}) {
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(GetFileInformationByHandle(bogus, &information), 0);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_EQ(CloseHandle(bogus), 0);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
    // Descriptor 1 (standard output) was never handed out as a handle.
    EXPECT_EQ(CloseHandle(reinterpret_cast<HANDLE>(std::uintptr_t{8})), 0);
    EXPECT_NE(::fcntl(1, F_GETFD), -1);
}

std::wstring environmentPath() {
    std::vector<wchar_t> buffer(GetEnvironmentVariableW(L"PATH", nullptr, 0));
    const DWORD length = GetEnvironmentVariableW(L"PATH", buffer.data(), static_cast<DWORD>(buffer.size()));
    return std::wstring(buffer.data(), length);
}

TEST(Kernel32Environment, PathComesInWindowsFormWithoutFoldersItCannotCarry) {
    const char* saved = std::getenv("PATH");
    const std::string savedPath = saved != nullptr ? saved : "";
    setenv("PATH", "/usr/bin:/odd;folder::/bin", 1);
    const std::wstring path = environmentPath();
    setenv("PATH", savedPath.c_str(), 1);
    EXPECT_EQ(path, L"/usr/bin;;/bin");
}

} // namespace
} // namespace k32test
