/*
 * Exercises loading, symbol look-up and freeing through the Windows calls, and uses isMapped to
 * compare their answers with what the dynamic linker really holds. A handle counts only between
 * the LoadLibraryW that gave it and the FreeLibrary that drops its last load; any other value must
 * be refused without touching a module. Failures set the last error and a message text, successes
 * leave both alone, so tests set the last error before the call they examine. Several tests need
 * the fixture unmapped at the start or the end, so each must give back every load it takes.
 */
#include "Kernel32TestSupport.h"

#include <cstdint>
#include <functional>
#include <ostream>

namespace k32test {
namespace {

TEST(Kernel32Module, FindsAndCallsAnExportedFunction) {
    Module module(kFixtureOk);
    ASSERT_NE(module.get(), nullptr) << GetLastError();
    auto add = symbolAs<int (*)(int, int)>(GetProcAddress(module.get(), "k32_fixture_add"));
    ASSERT_NE(add, nullptr) << GetLastError();
    EXPECT_EQ(add(2, 40), 42);
    EXPECT_EQ(add(-7, 3), -4);
}

// Writes through the looked-up pointer and reads back through the library's own function: seeing
// 1234 proves that both use one object, not a copy. The value goes back to 42 because an image
// kept mapped by another holder would carry the change into later tests.
TEST(Kernel32Module, FindsTheDataObjectTheLibraryItselfUses) {
    Module module(kFixtureOk);
    ASSERT_NE(module.get(), nullptr) << GetLastError();
    auto* value = symbolAs<int*>(GetProcAddress(module.get(), "k32_fixture_value"));
    auto read = symbolAs<int (*)()>(GetProcAddress(module.get(), "k32_fixture_read_value"));
    ASSERT_NE(value, nullptr);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(*value, 42);
    *value = 1234;
    EXPECT_EQ(read(), 1234);
    *value = 42;
}

TEST(Kernel32Module, MissingSymbolIsProcNotFoundWithTheLinkersReason) {
    Module module(kFixtureOk);
    ASSERT_NE(module.get(), nullptr);
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(GetProcAddress(module.get(), "k32_no_such_symbol"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    // The code alone does not say which symbol was missing, so the message text must name it.
    EXPECT_NE(formatMessage(ERROR_PROC_NOT_FOUND).find(L"k32_no_such_symbol"), std::wstring::npos);
}

// dlsym answers such a symbol with null and no error; a null FARPROC must still come with a failure.
TEST(Kernel32Module, SymbolWithANullAddressIsProcNotFound) {
    Module module(kFixtureOk);
    ASSERT_NE(module.get(), nullptr);
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(GetProcAddress(module.get(), "k32_fixture_null_symbol"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    std::wstring text = formatMessage(ERROR_PROC_NOT_FOUND);
    EXPECT_NE(text.find(L"k32_fixture_null_symbol"), std::wstring::npos);
    EXPECT_NE(text.find(L"null"), std::wstring::npos);
}

TEST(Kernel32Module, NullNameIsAnInvalidParameterAndOrdinalsAreNotFound) {
    Module module(kFixtureOk);
    ASSERT_NE(module.get(), nullptr);
    EXPECT_EQ(GetProcAddress(module.get(), nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // Windows takes a name pointer of at most 0xFFFF as an ordinal, not as a string. These are the
    // two ends of that range, null being refused above, and reading either as text would fault.
    for (std::uintptr_t ordinal : {std::uintptr_t{1}, std::uintptr_t{0xFFFF}}) {
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(GetProcAddress(module.get(), reinterpret_cast<LPCSTR>(ordinal)), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    }
}

// One value that is not a live handle, with the error that both GetProcAddress and FreeLibrary
// must give for it.
struct BadHandle {
    const char* name;
    // A function, so the handle is made inside the running test; the freed one needs a real load
    // and free, which must not happen while the table is initialised.
    std::function<HMODULE()> make;
    DWORD expected;
};

// GoogleTest prints a parameter through this operator, so a failure shows the case's name instead
// of raw bytes.
std::ostream& operator<<(std::ostream& out, const BadHandle& handle) { return out << handle.name; }

// Gives a valid, readable address that belongs to no handle.
int notAModule = 0;

// Null alone is ERROR_INVALID_HANDLE; a non-null value that matches no loaded module is
// ERROR_MOD_NOT_FOUND.
const BadHandle kBadHandles[] = {
    {"Null", [] { return HMODULE{}; }, ERROR_INVALID_HANDLE},
    {"PointerToData", [] { return reinterpret_cast<HMODULE>(&notAModule); }, ERROR_MOD_NOT_FOUND},
    {"SmallInteger", [] { return reinterpret_cast<HMODULE>(std::uintptr_t{0x40}); }, ERROR_MOD_NOT_FOUND},
    {"Freed",
     [] {
         HMODULE module = LoadLibraryW(widen(kFixtureOk).c_str());
         EXPECT_NE(module, nullptr);
         EXPECT_NE(FreeLibrary(module), 0);
         // Makes sure that the image is really gone, so the value returned is stale and not merely
         // one load short.
         EXPECT_FALSE(isMapped(kFixtureOk));
         return module;
     },
     ERROR_MOD_NOT_FOUND},
};

class BadHandleTest : public testing::TestWithParam<BadHandle> {};

TEST_P(BadHandleTest, GetProcAddressRefusesIt) {
    HMODULE module = GetParam().make();
    // Comes after make(), because the freed case itself calls the library and could change the
    // last error.
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(GetProcAddress(module, "k32_fixture_add"), nullptr);
    EXPECT_EQ(GetLastError(), GetParam().expected);
}

TEST_P(BadHandleTest, FreeLibraryRefusesIt) {
    HMODULE module = GetParam().make();
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(FreeLibrary(module), 0);
    EXPECT_EQ(GetLastError(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Kernel32, BadHandleTest, testing::ValuesIn(kBadHandles), CaseName());

// A handle differs from a handed-out one in any bit, and it names nothing: no alias may free or
// describe the module.
TEST(Kernel32Module, EveryBitOfAHandleCounts) {
    Module module(kFixtureOk);
    ASSERT_NE(module.get(), nullptr) << GetLastError();
    const auto value = reinterpret_cast<std::uintptr_t>(module.get());
    for (unsigned bit = 0; bit < sizeof(std::uintptr_t) * 8; ++bit) {
        SCOPED_TRACE(bit);
        // Flips a single bit: a handle of 0x5008 becomes 0x5009 for bit 0 and 0x5000 for bit 3. A
        // look-up that masked or rounded handles would accept one of these.
        auto alias = reinterpret_cast<HMODULE>(value ^ (std::uintptr_t{1} << bit));
        EXPECT_EQ(GetProcAddress(alias, "k32_fixture_add"), nullptr);
        EXPECT_NE(GetLastError(), ERROR_SUCCESS);
        wchar_t name[512];
        EXPECT_EQ(GetModuleFileNameW(alias, name, 512), 0U);
        EXPECT_EQ(FreeLibrary(alias), 0);
        // Checked in every round, so a free that got through is pinned to the bit that caused it.
        EXPECT_TRUE(isMapped(kFixtureOk));
    }
    EXPECT_NE(GetProcAddress(module.get(), "k32_fixture_add"), nullptr) << GetLastError();
}

// A real module that the stand-in did not load is as foreign to it as any other pointer.
TEST(Kernel32Module, HandleFromDlopenItselfIsRefusedAndLeftLoaded) {
    void* direct = dlopen(kFixtureOk.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(direct, nullptr);
    auto* module = static_cast<HMODULE>(direct);

    EXPECT_EQ(GetProcAddress(module, "k32_fixture_add"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    EXPECT_EQ(FreeLibrary(module), 0);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    EXPECT_TRUE(isMapped(kFixtureOk));

    dlclose(direct);
    // The one dlclose unmaps the image, so the refused calls neither dropped a reference nor left
    // one behind.
    EXPECT_FALSE(isMapped(kFixtureOk));
}

TEST(Kernel32Module, CountsLoadsLikeTheDynamicLinker) {
    // Any load left over from elsewhere would keep the image mapped and make the last isMapped
    // check below fail.
    ASSERT_FALSE(isMapped(kFixtureOk));
    HMODULE first = LoadLibraryW(widen(kFixtureOk).c_str());
    HMODULE second = LoadLibraryW(widen(kFixtureOk).c_str());
    ASSERT_NE(first, nullptr);
    // Two loads of one file share a handle, so the handle stays good until it has been freed
    // twice.
    EXPECT_EQ(first, second);

    EXPECT_NE(FreeLibrary(first), 0);
    EXPECT_TRUE(isMapped(kFixtureOk));
    auto add = symbolAs<int (*)(int, int)>(GetProcAddress(second, "k32_fixture_add"));
    ASSERT_NE(add, nullptr);
    EXPECT_EQ(add(1, 1), 2);

    EXPECT_NE(FreeLibrary(second), 0);
    EXPECT_FALSE(isMapped(kFixtureOk));
    // The count went from 2 to 1 to 0 with the frees above; a third finds no module and must fail.
    EXPECT_EQ(FreeLibrary(second), 0);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

// The library's constructor and destructor call LoadLibraryW and FreeLibrary while the dynamic
// linker runs them; holding the stand-in's lock across dlopen or dlclose would deadlock here.
TEST(Kernel32Module, LibrariesMayLoadAndFreeLibrariesFromTheirConstructorsAndDestructors) {
    ASSERT_FALSE(isMapped(kFixtureOk));
    HMODULE outer = LoadLibraryW(widen(kFixtureReentrant).c_str());
    ASSERT_NE(outer, nullptr) << GetLastError();
    auto nestedHandle = symbolAs<HMODULE (*)()>(GetProcAddress(outer, "k32_reentrant_nested_handle"));
    ASSERT_NE(nestedHandle, nullptr);
    HMODULE nested = nestedHandle();
    ASSERT_NE(nested, nullptr);

    Module again(kFixtureOk);
    // The file is already mapped by the constructor's load, so this load must give the same handle
    // and only add to its count.
    EXPECT_EQ(again.get(), nested);
    EXPECT_NE(GetProcAddress(nested, "k32_fixture_add"), nullptr);
    EXPECT_NE(FreeLibrary(again.release()), 0);

    // Runs the outer library's destructor, which frees the nested one; with the extra load already
    // given back, both images go.
    EXPECT_NE(FreeLibrary(outer), 0);
    EXPECT_FALSE(isMapped(kFixtureReentrant));
    EXPECT_FALSE(isMapped(kFixtureOk));
    // The nested handle was freed inside the destructor, and must be as dead as one freed by the
    // test itself.
    EXPECT_EQ(GetProcAddress(nested, "k32_fixture_add"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

TEST(Kernel32Module, SuccessLeavesTheLastErrorAlone) {
    constexpr DWORD kMarker = 0xC0FFEEU;
    // Set once for all three calls, so a success that wrote any code, even ERROR_SUCCESS, would
    // show.
    SetLastError(kMarker);
    HMODULE module = LoadLibraryW(widen(kFixtureOk).c_str());
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(GetLastError(), kMarker);
    EXPECT_NE(GetProcAddress(module, "k32_fixture_add"), nullptr);
    EXPECT_EQ(GetLastError(), kMarker);
    EXPECT_NE(FreeLibrary(module), 0);
    EXPECT_EQ(GetLastError(), kMarker);
}

TEST(Kernel32Module, SuccessKeepsAnEarlierFailureReadable) {
    ScratchDir scratch;
    std::wstring missing = widen(scratch.path() + "/libabsent.so");
    EXPECT_EQ(LoadLibraryW(missing.c_str()), nullptr);
    ASSERT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);

    Module module(kFixtureOk);
    ASSERT_NE(module.get(), nullptr);
    EXPECT_NE(GetProcAddress(module.get(), "k32_fixture_add"), nullptr);
    // The successful load and look-up in between must clear neither the code nor the text that
    // names the missing file.
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    EXPECT_NE(formatMessage(ERROR_MOD_NOT_FOUND).find(L"libabsent.so"), std::wstring::npos);
}

} // namespace
} // namespace k32test
