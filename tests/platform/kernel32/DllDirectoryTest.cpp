#include "Kernel32TestSupport.h"

#include <thread>

namespace k32test {
namespace {

std::string programFolder() { return std::filesystem::canonical("/proc/self/exe").parent_path().string(); }

// Which copy a bare-name load took, as GetModuleFileNameW names it; "failed N" when it failed.
// Nothing stays mapped.
std::wstring taken(const std::wstring& name, DWORD flags) {
    SetLastError(ERROR_SUCCESS);
    HMODULE module = LoadLibraryExW(name.c_str(), nullptr, flags);
    if (module == nullptr) {
        return L"failed " + std::to_wstring(GetLastError());
    }
    std::vector<wchar_t> file(4096);
    const DWORD length = GetModuleFileNameW(module, file.data(), static_cast<DWORD>(file.size()));
    FreeLibrary(module);
    return std::wstring(file.data(), length);
}

class UserFolders : public testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(scratch.path() + "/older/sub");
        std::filesystem::create_directories(scratch.path() + "/newer");
        std::filesystem::create_directories(scratch.path() + "/set");
        for (const char* folder : {"older", "newer", "set", "older/sub"}) {
            scratch.write(std::string(folder) + "/" + name, readFile(kFixtureOk));
        }
    }
    void TearDown() override { SetDllDirectoryW(nullptr); }

    std::wstring copyIn(const std::string& folder) const { return widen(scratch.path() + "/" + folder + "/" + name); }
    DLL_DIRECTORY_COOKIE add(const std::string& folder) const {
        return AddDllDirectory(widen(scratch.path() + "/" + folder).c_str());
    }

    ScratchDir scratch;
    const std::string name = "libk32-user-folder-" + std::to_string(::getpid()) + ".so";
};

TEST_F(UserFolders, AreSearchedNewestFirstThenSetDllDirectorysUntilRemoved) {
    DLL_DIRECTORY_COOKIE older = add("older");
    DLL_DIRECTORY_COOKIE newer = add("newer");
    ASSERT_NE(older, nullptr);
    ASSERT_NE(newer, nullptr);
    ASSERT_NE(SetDllDirectoryW(widen(scratch.path() + "/set").c_str()), 0);
    EXPECT_EQ(taken(widen(name), LOAD_LIBRARY_SEARCH_USER_DIRS), copyIn("newer"));
    EXPECT_NE(RemoveDllDirectory(newer), 0);
    EXPECT_EQ(taken(widen(name), LOAD_LIBRARY_SEARCH_USER_DIRS), copyIn("older"));
    EXPECT_NE(RemoveDllDirectory(older), 0);
    EXPECT_EQ(taken(widen(name), LOAD_LIBRARY_SEARCH_USER_DIRS), copyIn("set"));
    ASSERT_NE(SetDllDirectoryW(nullptr), 0);
    EXPECT_EQ(taken(widen(name), LOAD_LIBRARY_SEARCH_USER_DIRS), L"failed 126");
}

TEST_F(UserFolders, AreNotSearchedWithoutUserDirsAndComeAfterTheProgramsFolder) {
    DLL_DIRECTORY_COOKIE older = add("older");
    const std::string inProgramFolder = programFolder() + "/" + name;
    { std::ofstream(inProgramFolder, std::ios::binary) << readFile(kFixtureOk); }
    EXPECT_EQ(taken(widen(name), LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_USER_DIRS),
              widen(inProgramFolder));
    EXPECT_EQ(taken(widen(name), LOAD_LIBRARY_SEARCH_DEFAULT_DIRS), widen(inProgramFolder));
    std::filesystem::remove(inProgramFolder);
    EXPECT_EQ(taken(widen(name), LOAD_LIBRARY_SEARCH_DEFAULT_DIRS), copyIn("older"));
    EXPECT_EQ(taken(widen(name), LOAD_LIBRARY_SEARCH_SYSTEM32), L"failed 126");
    RemoveDllDirectory(older);
}

TEST_F(UserFolders, HoldARelativePathBelowEachOfThem) {
    DLL_DIRECTORY_COOKIE older = add("older");
    EXPECT_EQ(taken(widen("sub/" + name), LOAD_LIBRARY_SEARCH_USER_DIRS), copyIn("older/sub"));
    // A dot step is read from the current folder, never below the search's folders.
    const ScopedCurrentFolder here(scratch.path() + "/older");
    EXPECT_EQ(taken(widen("./sub/" + name), LOAD_LIBRARY_SEARCH_USER_DIRS), L"failed 161");
    RemoveDllDirectory(older);
}

TEST_F(UserFolders, OneFolderAddedTwiceStaysUntilBothCookiesAreRemoved) {
    DLL_DIRECTORY_COOKIE first = add("older");
    DLL_DIRECTORY_COOKIE second = add("older");
    EXPECT_NE(first, second);
    EXPECT_NE(RemoveDllDirectory(first), 0);
    EXPECT_EQ(taken(widen(name), LOAD_LIBRARY_SEARCH_USER_DIRS), copyIn("older"));
    EXPECT_NE(RemoveDllDirectory(second), 0);
    EXPECT_EQ(taken(widen(name), LOAD_LIBRARY_SEARCH_USER_DIRS), L"failed 126");
}

struct AddCase {
    const char* name;
    std::wstring folder; // FOLDER stands for the scratch folder
    DWORD expected;      // 0: added
};

class AddDllDirectoryArgument : public testing::TestWithParam<AddCase> {};

TEST_P(AddDllDirectoryArgument, IsTakenOrRefusedAsWindowsDoes) {
    ScratchDir scratch;
    scratch.write("file", "not a folder");
    std::wstring folder = GetParam().folder;
    if (const std::size_t at = folder.find(L"FOLDER"); at != std::wstring::npos) {
        folder.replace(at, 6, widen(scratch.path()));
    }
    SetLastError(ERROR_SUCCESS);
    DLL_DIRECTORY_COOKIE cookie = AddDllDirectory(folder.c_str());
    if (GetParam().expected == 0) {
        ASSERT_NE(cookie, nullptr) << GetLastError();
        EXPECT_NE(RemoveDllDirectory(cookie), 0);
    } else {
        EXPECT_EQ(cookie, nullptr);
        EXPECT_EQ(GetLastError(), GetParam().expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Kernel32, AddDllDirectoryArgument,
                         testing::Values(AddCase{"Folder", L"FOLDER", 0}, AddCase{"TrailingSeparator", L"FOLDER/", 0},
                                         AddCase{"FileTakenAsWindowsTakesIt", L"FOLDER/file", 0},
                                         AddCase{"Empty", L"", ERROR_INVALID_PARAMETER},
                                         AddCase{"Relative", L"sub", ERROR_INVALID_PARAMETER},
                                         AddCase{"Missing", L"FOLDER/absent", ERROR_FILE_NOT_FOUND},
                                         AddCase{"LoneSurrogate", std::wstring(L"/tmp/") + wchar_t(0xD800),
                                                 ERROR_INVALID_NAME}),
                         CaseName());

TEST(Kernel32DllDirectory, NullFolderIsRefused) {
    EXPECT_EQ(AddDllDirectory(nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(Kernel32DllDirectory, EachCookieIsTakenBackOnceAndNoOtherValue) {
    ScratchDir scratch;
    DLL_DIRECTORY_COOKIE cookie = AddDllDirectory(widen(scratch.path()).c_str());
    ASSERT_NE(cookie, nullptr);
    EXPECT_NE(RemoveDllDirectory(cookie), 0);
    int notACookie = 0;
    for (DLL_DIRECTORY_COOKIE bad :
         {cookie, static_cast<DLL_DIRECTORY_COOKIE>(nullptr), static_cast<DLL_DIRECTORY_COOKIE>(&notACookie)}) {
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(RemoveDllDirectory(bad), 0);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
}

TEST(Kernel32DllDirectory, GetDllDirectoryHandsOutTheTextSetWithWindowsLengthRules) {
    std::vector<wchar_t> buffer(64, L'#');
    SetLastError(ERROR_ACCESS_DENIED);
    EXPECT_EQ(GetDllDirectoryW(static_cast<DWORD>(buffer.size()), buffer.data()), 0U);
    EXPECT_EQ(buffer[0], L'\0');
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

    ASSERT_NE(SetDllDirectoryW(L"relative/as/given"), 0);
    EXPECT_EQ(GetDllDirectoryW(static_cast<DWORD>(buffer.size()), buffer.data()), 17U);
    EXPECT_EQ(std::wstring(buffer.data()), L"relative/as/given");
    EXPECT_EQ(GetDllDirectoryW(17, buffer.data()), 18U);
    EXPECT_EQ(GetDllDirectoryW(0, nullptr), 18U);

    ASSERT_NE(SetDllDirectoryW(L""), 0);
    EXPECT_EQ(GetDllDirectoryW(static_cast<DWORD>(buffer.size()), buffer.data()), 0U);
    ASSERT_NE(SetDllDirectoryW(nullptr), 0);
    EXPECT_EQ(GetDllDirectoryW(static_cast<DWORD>(buffer.size()), buffer.data()), 0U);
}

TEST(Kernel32DllDirectory, ThreadsAddAndRemoveTheirOwnFoldersAtOnce) {
    ScratchDir scratch;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&scratch] {
            const std::wstring folder = widen(scratch.path());
            for (int i = 0; i < 200; ++i) {
                DLL_DIRECTORY_COOKIE cookie = AddDllDirectory(folder.c_str());
                EXPECT_NE(cookie, nullptr);
                EXPECT_NE(RemoveDllDirectory(cookie), 0);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
}

} // namespace
} // namespace k32test
