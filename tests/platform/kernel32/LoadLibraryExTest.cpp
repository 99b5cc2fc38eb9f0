#include "Kernel32TestSupport.h"

#include <unistd.h>

#include <ostream>

namespace k32test {
namespace {

constexpr DWORD kAbsoluteSearch = LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS;
constexpr DWORD kBareSearch = LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32;

std::string programFolder() { return std::filesystem::canonical("/proc/self/exe").parent_path().string(); }

HMODULE loadEx(const std::wstring& name, DWORD flags) { return LoadLibraryExW(name.c_str(), nullptr, flags); }

TEST(Kernel32LoadLibraryEx, AbsolutePathLoadsWithTheSearchFlags) {
    HMODULE module = loadEx(widen(kFixtureOk), kAbsoluteSearch);
    ASSERT_NE(module, nullptr) << GetLastError();
    EXPECT_NE(GetProcAddress(module, "k32_fixture_add"), nullptr);
    EXPECT_NE(FreeLibrary(module), 0);
}

struct Refusal {
    const char* name;
    std::wstring text;
    DWORD flags;
    DWORD expected;
};

std::ostream& operator<<(std::ostream& out, const Refusal& refusal) { return out << refusal.name; }

class RefusedLoad : public testing::TestWithParam<Refusal> {};

// Every row names the fixture from a current folder that holds it, where a plain search would find it.
TEST_P(RefusedLoad, FailsWithItsCodeAndLoadsNothing) {
    ScratchDir scratch;
    std::filesystem::create_directory(scratch.path() + "/sub");
    scratch.write("sub/libk32-planted.so", readFile(kFixtureOk));
    scratch.write("libk32-planted.so", readFile(kFixtureOk));
    const ScopedCurrentFolder here(scratch.path());
    SetLastError(ERROR_SUCCESS);

    EXPECT_EQ(LoadLibraryExW(GetParam().text.c_str(), nullptr, GetParam().flags), nullptr);
    EXPECT_EQ(GetLastError(), GetParam().expected);
    EXPECT_FALSE(isMapped(scratch.path() + "/sub/libk32-planted.so"));
    EXPECT_FALSE(isMapped(scratch.path() + "/libk32-planted.so"));
}

INSTANTIATE_TEST_SUITE_P(
    Kernel32, RefusedLoad,
    testing::Values(
        Refusal{"FolderPartBelowNoSearchedFolder", L"sub/libk32-planted.so", kBareSearch, ERROR_MOD_NOT_FOUND},
        Refusal{"DotFolder", L"./libk32-planted.so", kBareSearch, ERROR_BAD_PATHNAME},
        Refusal{"DotDot", L"../sub/libk32-planted.so", kAbsoluteSearch, ERROR_BAD_PATHNAME},
        Refusal{"BareNameInTheCurrentFolderOnly", L"libk32-planted.so", kBareSearch, ERROR_MOD_NOT_FOUND},
        Refusal{"BareNameWithDefaultDirs", L"libk32-planted.so", LOAD_LIBRARY_SEARCH_DEFAULT_DIRS, ERROR_MOD_NOT_FOUND},
        Refusal{"BareNameWithDllLoadDir", L"libk32-planted.so", kAbsoluteSearch, ERROR_INVALID_PARAMETER},
        Refusal{"FolderPartWithDllLoadDir", L"sub/libk32-planted.so", kAbsoluteSearch, ERROR_INVALID_PARAMETER},
        Refusal{"BareNameWithNoFolderAdded", L"libk32-planted.so", LOAD_LIBRARY_SEARCH_USER_DIRS, ERROR_MOD_NOT_FOUND},
        Refusal{"AlteredSearchBesideASearchFlag", L"libk32-planted.so",
                LOAD_WITH_ALTERED_SEARCH_PATH | LOAD_LIBRARY_SEARCH_SYSTEM32, ERROR_INVALID_PARAMETER},
        Refusal{"NoSearchFlag", L"libk32-planted.so", 0x00000002, ERROR_INVALID_PARAMETER}),
    CaseName());

TEST(Kernel32LoadLibraryEx, FileHandleMustBeNull) {
    int notAFile = 0;
    EXPECT_EQ(LoadLibraryExW(widen(kFixtureOk).c_str(), &notAFile, kAbsoluteSearch), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(Kernel32LoadLibraryEx, NoFlagsIsLoadLibraryW) {
    HMODULE module = LoadLibraryExW(L"libc.so.6", nullptr, 0);
    ASSERT_NE(module, nullptr) << GetLastError();
    EXPECT_NE(FreeLibrary(module), 0);
}

TEST(Kernel32LoadLibraryEx, BareNameIsFoundInTheProgramsFolderOnlyWithApplicationDir) {
    const std::string name = "libk32-program-folder-" + std::to_string(::getpid()) + ".so";
    const std::string copy = programFolder() + "/" + name;
    { std::ofstream(copy, std::ios::binary) << readFile(kFixtureOk); }
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(loadEx(widen(name), LOAD_LIBRARY_SEARCH_SYSTEM32), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    for (const DWORD flags : {kBareSearch, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS, LOAD_LIBRARY_SEARCH_APPLICATION_DIR}) {
        HMODULE module = loadEx(widen(name), flags);
        EXPECT_NE(module, nullptr) << flags << ": " << GetLastError();
        EXPECT_TRUE(isMapped(copy));
        if (module != nullptr) {
            FreeLibrary(module);
        }
    }
    std::filesystem::remove(copy);
}

TEST(Kernel32LoadLibraryEx, BareNameIsFoundAmongTheSystemsLibrariesOnlyWithSystem32) {
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(loadEx(L"libm.so.6", LOAD_LIBRARY_SEARCH_APPLICATION_DIR), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    HMODULE module = loadEx(L"libm.so.6", LOAD_LIBRARY_SEARCH_SYSTEM32);
    ASSERT_NE(module, nullptr) << GetLastError();
    EXPECT_NE(GetProcAddress(module, "cos"), nullptr);
    EXPECT_NE(FreeLibrary(module), 0);
}

TEST(Kernel32LoadLibraryEx, BareNameThatIsNotValidUnicodeIsAnInvalidName) {
    const std::wstring name = std::wstring(L"lib") + static_cast<wchar_t>(0xD800) + L".so";
    EXPECT_EQ(loadEx(name, kBareSearch), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
}

} // namespace
} // namespace k32test
