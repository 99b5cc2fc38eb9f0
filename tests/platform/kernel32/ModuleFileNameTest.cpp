/*
 * Checks the two look-ups that lead from a module to its file: GetModuleFileNameW from a handle to
 * a path, and GetModuleHandleExW from an address to a handle. The helpers chain them, so an
 * address becomes a handle, the handle a name, and the name is compared with the path the file
 * system resolves. Handles got from an address are base addresses and hold no reference, so
 * something else must keep the image mapped while they are used. Failure cases set the last error
 * to ERROR_SUCCESS or the handle to a dummy value first, so that what the call wrote can be told
 * from what was there.
 */
#include "Kernel32TestSupport.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace k32test {
namespace {

constexpr DWORD kFromAddress = GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT;

// Builds the string from the returned length, not up to the NUL, so a length that is too large
// pulls the NUL or a '#' into the result and the comparison fails. A failed call returns 0 and
// gives an empty string.
std::wstring moduleFileName(HMODULE module) {
    std::vector<wchar_t> buffer(8192, L'#');
    const DWORD length = GetModuleFileNameW(module, buffer.data(), static_cast<DWORD>(buffer.size()));
    return std::wstring(buffer.data(), length);
}

// Resolves symbolic links, so the tests expect the real file's path. It throws when the path does
// not exist.
std::wstring canonical(const std::string& path) { return widen(std::filesystem::canonical(path).string()); }

// The look-up adds no reference, so the result must not be passed to FreeLibrary. After a failure
// the EXPECT has already marked the test, which goes on with whatever handle the call left.
HMODULE moduleOf(const void* address) {
    HMODULE module = nullptr;
    EXPECT_NE(GetModuleHandleExW(kFromAddress, static_cast<LPCWSTR>(address), &module), 0) << GetLastError();
    return module;
}

// Only its address matters: it lies in the program's own image.
int inTheProgram() { return 1; }

TEST(Kernel32ModuleFileName, HandleFromLoadLibraryNamesTheFileThatWasMapped) {
    Module module(kFixtureOk);
    ASSERT_NE(module.get(), nullptr);
    EXPECT_EQ(moduleFileName(module.get()), canonical(kFixtureOk));
}

// Without a slash the linker searches; the name must be the file it found, in full.
TEST(Kernel32ModuleFileName, BareNameGivesTheFullPathOfTheFileFound) {
    Module module(std::string("libm.so.6"));
    ASSERT_NE(module.get(), nullptr) << GetLastError();
    const std::filesystem::path file(moduleFileName(module.get()));
    EXPECT_TRUE(file.is_absolute()) << file;
    EXPECT_EQ(file.filename(), "libm.so.6");
    EXPECT_TRUE(std::filesystem::exists(file));
}

// A file name here may hold bytes no Windows name can; each ill-formed subsequence becomes one U+FFFD.
TEST(Kernel32ModuleFileName, IllFormedBytesInTheFileNameBecomeOneReplacementEach) {
    ScratchDir scratch;
    const std::string file = scratch.write("libk32_\xF0\x9F\x98\xC3\xA9\x80.so", readFile(kFixtureOk));
    void* image = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(image, nullptr) << dlerror();
    const void* value = dlsym(image, "k32_fixture_value");
    ASSERT_NE(value, nullptr);
    // The bytes F0 9F 98 begin a four-byte sequence that never ends and give one U+FFFD, C3 A9 is
    // a well-formed U+00E9, and the lone continuation byte 80 gives the second U+FFFD. The handle
    // comes from an address in the image, so it is good only until dlclose.
    EXPECT_EQ(moduleFileName(moduleOf(value)), canonical(scratch.path()) + L"/libk32_\uFFFD\u00E9\uFFFD.so");
    dlclose(image);
}

TEST(Kernel32ModuleFileName, NullModuleIsTheProgramsOwnFile) {
    EXPECT_EQ(moduleFileName(nullptr), canonical("/proc/self/exe"));
}

TEST(Kernel32ModuleFileName, AddressInsideAModuleGivesItsBaseAddressAsItsHandle) {
    Module module(kFixtureOk);
    ASSERT_NE(module.get(), nullptr);
    const FARPROC add = GetProcAddress(module.get(), "k32_fixture_add");
    const auto* value = symbolAs<const int*>(GetProcAddress(module.get(), "k32_fixture_value"));
    ASSERT_NE(add, nullptr);
    link_map* map = nullptr;
    ASSERT_EQ(dlinfo(module.get(), RTLD_DI_LINKMAP, &map), 0);
    Dl_info info{};
    ASSERT_NE(dladdr(value, &info), 0);

    // One address is a function and the other a data object, so they normally lie in different
    // segments of the image; both must still lead to the one base address that dladdr reports.
    const HMODULE base = moduleOf(symbolAs<const void*>(add));
    EXPECT_EQ(static_cast<void*>(base), info.dli_fbase);
    EXPECT_EQ(moduleOf(value), base);
    EXPECT_EQ(moduleFileName(base), canonical(kFixtureOk));
    // An address inside the module is no handle of it.
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(GetModuleFileNameW(static_cast<HMODULE>(symbolAs<void*>(add)), std::vector<wchar_t>(64).data(), 64), 0U);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

TEST(Kernel32ModuleFileName, TheProgramIsFoundByAnyAddressInItAndByANullName) {
    const HMODULE program = moduleOf(reinterpret_cast<const void*>(&inTheProgram));
    // With the from-address flag set, a null name still means the program, not an address to look
    // up.
    EXPECT_EQ(moduleOf(nullptr), program);
    EXPECT_EQ(moduleFileName(program), canonical("/proc/self/exe"));
}

TEST(Kernel32ModuleFileName, AddressInNoModuleIsModNotFoundAndClearsTheHandle) {
    int onTheStack = 0;
    std::vector<int> onTheHeap(1);
    for (const void* address : {static_cast<const void*>(&onTheStack), static_cast<const void*>(onTheHeap.data())}) {
        // Starts as a non-null dummy, so the null check below proves that the failing call cleared
        // it.
        auto module = reinterpret_cast<HMODULE>(0x1);
        EXPECT_EQ(GetModuleHandleExW(kFromAddress, static_cast<LPCWSTR>(address), &module), 0);
        EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
        EXPECT_EQ(module, nullptr);
    }
}

// The kernel maps the vDSO from no file: Windows has no such module, and no name is made up for it.
TEST(Kernel32ModuleFileName, AnAddressInTheVdsoIsModNotFound) {
    const auto vdso = static_cast<std::uintptr_t>(getauxval(AT_SYSINFO_EHDR));
    // getauxval returns 0 when the kernel passed no such entry, and 0 would ask for the program
    // itself.
    if (vdso == 0) {
        GTEST_SKIP() << "no vDSO in this process";
    }
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the kernel gives the vDSO's address as a number
    const auto* address = reinterpret_cast<LPCWSTR>(vdso);
    auto module = reinterpret_cast<HMODULE>(0x1);
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(GetModuleHandleExW(kFromAddress, address, &module), 0);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    EXPECT_EQ(module, nullptr);
    SetLastError(ERROR_SUCCESS);
    // The vDSO's base address is refused as a handle too, so neither way in yields a name.
    EXPECT_EQ(GetModuleFileNameW(reinterpret_cast<HMODULE>(vdso), std::vector<wchar_t>(64).data(), 64), 0U);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

TEST(Kernel32ModuleFileName, FlagsTheStandInCannotHonourAndANullResultAreInvalidParameters) {
    HMODULE module = nullptr;
    const auto address = reinterpret_cast<LPCWSTR>(&inTheProgram);
    // Both flag sets lack UNCHANGED_REFCOUNT and so ask for an added reference; 0 would also make
    // the address a name to read.
    for (DWORD flags : {DWORD{0}, DWORD{GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS}}) {
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(GetModuleHandleExW(flags, address, &module), 0);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(GetModuleHandleExW(kFromAddress, address, nullptr), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(Kernel32ModuleFileName, FreedOrBogusHandleIsModNotFound) {
    Module module(kFixtureOk);
    ASSERT_NE(module.get(), nullptr);
    HMODULE freed = module.release();
    ASSERT_NE(FreeLibrary(freed), 0);
    // One value was a real handle until the free above, the other never was; both get the same
    // answer.
    for (HMODULE handle : {freed, reinterpret_cast<HMODULE>(0x1000)}) {
        std::vector<wchar_t> buffer(64, L'#');
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(GetModuleFileNameW(handle, buffer.data(), 64), 0U);
        EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    }
}

// Windows: a name that does not fit is cut to size - 1 characters and a NUL, the call returns
// size and says ERROR_INSUFFICIENT_BUFFER; one that fits returns its length and leaves the last
// error alone.
TEST(Kernel32ModuleFileName, BufferSemanticsAreWindowsOwn) {
    Module module(kFixtureOk);
    ASSERT_NE(module.get(), nullptr);
    const std::wstring name = canonical(kFixtureOk);
    const auto length = static_cast<DWORD>(name.size());

    struct Row {
        DWORD size;
        DWORD result;
        DWORD lastError;
        std::wstring written;
    };
    // With a name of 20 characters, size 21 returns 20 and size 20 returns 20 as well, with only
    // 19 characters written. The return value cannot tell the two apart; only the last error does.
    // Size 1 leaves room for the NUL alone.
    const Row rows[] = {
        {length + 1, length, ERROR_ACCESS_DENIED, name},
        {length, length, ERROR_INSUFFICIENT_BUFFER, name.substr(0, length - 1)},
        {5, 5, ERROR_INSUFFICIENT_BUFFER, name.substr(0, 4)},
        {1, 1, ERROR_INSUFFICIENT_BUFFER, L""},
    };
    for (const Row& row : rows) {
        // Larger than every size in the table, so the element just past the stated size exists and
        // must still hold its '#'.
        std::vector<wchar_t> buffer(length + 8, L'#');
        SetLastError(ERROR_ACCESS_DENIED);
        EXPECT_EQ(GetModuleFileNameW(module.get(), buffer.data(), row.size), row.result) << row.size;
        EXPECT_EQ(GetLastError(), row.lastError) << row.size;
        // Reads up to the first NUL, so a missing terminator would bring '#' characters into the
        // comparison.
        EXPECT_EQ(std::wstring(buffer.data()), row.written) << row.size;
        EXPECT_EQ(buffer[row.size], L'#') << "written past the buffer of " << row.size;
    }
    SetLastError(ERROR_SUCCESS);
    // Size 0 leaves no room even for a NUL, so a null buffer is accepted and the result is still
    // reported as cut.
    EXPECT_EQ(GetModuleFileNameW(module.get(), nullptr, 0), 0U);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

} // namespace
} // namespace k32test
