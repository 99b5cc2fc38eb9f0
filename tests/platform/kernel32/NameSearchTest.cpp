#include "Kernel32TestSupport.h"

#include <sys/stat.h>

#include <cstdlib>

namespace k32test {
namespace {

constexpr const char* kFolderVariable = "K32_TEST_SEARCH_FOLDER";

// Runs only in the child below, whose LD_LIBRARY_PATH names the folder: the dynamic linker reads
// that variable once, at start. ctest does not list it (NOT_LISTED in CMakeLists.txt).
TEST(Kernel32NameSearch, BareNamesOnTheLibraryPathAreCheckedBeforeTheyAreMapped) {
    if (std::getenv(kFolderVariable) == nullptr) {
        GTEST_SKIP() << "runs only in the child process of the FIFO test beside it";
    }
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(LoadLibraryW(L"libk32-fifo.so"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_BAD_EXE_FORMAT);
    EXPECT_EQ(LoadLibraryW(L"libk32-truncated.so"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_BAD_EXE_FORMAT);
    Module copy(std::wstring(L"libk32-copy.so"));
    ASSERT_NE(copy.get(), nullptr) << GetLastError();
    auto add = symbolAs<int (*)(int, int)>(GetProcAddress(copy.get(), "k32_fixture_add"));
    ASSERT_NE(add, nullptr);
    EXPECT_EQ(add(40, 2), 42);
}

// The dynamic linker would open the FIFO without O_NONBLOCK and wait for a writer for good.
TEST(Kernel32NameSearch, FifoOnTheLibraryPathIsRefusedNotWaitedFor) {
    ScratchDir scratch;
    ASSERT_EQ(::mkfifo((scratch.path() + "/libk32-fifo.so").c_str(), 0600), 0);
    const std::string image = readFile(kFixtureOk);
    scratch.write("libk32-truncated.so", image.substr(0, image.size() / 3));
    scratch.write("libk32-copy.so", image);
    const std::string folder = scratch.path();
    ChildResult result = runInChild(30, [&folder] {
        setenv("LD_LIBRARY_PATH", folder.c_str(), 1);
        setenv(kFolderVariable, folder.c_str(), 1);
        execl("/proc/self/exe", "kernel32_test",
              "--gtest_filter=Kernel32NameSearch.BareNamesOnTheLibraryPathAreCheckedBeforeTheyAreMapped",
              static_cast<char*>(nullptr));
        return 99;
    });
    EXPECT_TRUE(result.exited) << result;
    EXPECT_EQ(result.exitCode, 0) << result;
}

} // namespace
} // namespace k32test
