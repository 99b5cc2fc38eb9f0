#include "Kernel32TestSupport.h"

#include <ostream>

namespace k32test {
namespace {

struct Foreign {
    const char* name;
    const char* symbol;
};

std::ostream& operator<<(std::ostream& out, const Foreign& foreign) { return out << foreign.name; }

// dlsym searches the module's dependencies too; Windows' GetProcAddress reads only the module's own exports.
const Foreign kForeign[] = {
    {"Malloc", "malloc"},
    {"Printf", "printf"},
    {"Cout", "_ZSt4cout"},
    {"IfuncStrlen", "strlen"},
};

class DependencySymbolTest : public testing::TestWithParam<Foreign> {};

TEST_P(DependencySymbolTest, IsNotFoundInAModuleThatDoesNotDefineIt) {
    Module module(kFixtureOk);
    ASSERT_NE(module.get(), nullptr) << GetLastError();
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(GetProcAddress(module.get(), GetParam().symbol), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    EXPECT_NE(formatMessage(ERROR_PROC_NOT_FOUND).find(widen(GetParam().symbol)), std::wstring::npos);
}

INSTANTIATE_TEST_SUITE_P(Kernel32, DependencySymbolTest, testing::ValuesIn(kForeign), CaseName());

// Windows exports no thread-local data by name: a look-up fails, saying why, rather than hand out
// this thread's copy, which dies with the thread while the address lives on.
TEST(Kernel32OwnExports, ThreadLocalDataIsNotFoundByName) {
    Module module(kFixtureOk);
    ASSERT_NE(module.get(), nullptr) << GetLastError();
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(GetProcAddress(module.get(), "k32_fixture_thread_value"), nullptr);
    ASSERT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    const std::wstring text = formatMessage(ERROR_PROC_NOT_FOUND);
    EXPECT_NE(text.find(L"k32_fixture_thread_value is thread-local"), std::wstring::npos)
        << testing::PrintToString(text);
    EXPECT_NE(GetProcAddress(module.get(), "k32_fixture_value"), nullptr) << GetLastError();
}

// The C library defines strlen as an IFUNC: the resolved address is in the C library itself.
TEST(Kernel32OwnExports, IfuncOfTheModuleItselfResolves) {
    Module libc(std::wstring(L"libc.so.6"));
    ASSERT_NE(libc.get(), nullptr) << GetLastError();
    auto length = symbolAs<std::size_t (*)(const char*)>(GetProcAddress(libc.get(), "strlen"));
    ASSERT_NE(length, nullptr) << GetLastError();
    EXPECT_EQ(length("seven.."), 7U);
}

// GetModuleHandleExW gives a module's base address for modules LoadLibraryW did not load; no
// LoadLibraryW handle may be mistaken for one.
TEST(Kernel32OwnExports, HandleIsNeverTheModulesBaseAddress) {
    Module module(kFixtureOk);
    ASSERT_NE(module.get(), nullptr);
    auto add = GetProcAddress(module.get(), "k32_fixture_add");
    ASSERT_NE(add, nullptr);
    Dl_info info{};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(add), &info), 0);
    EXPECT_NE(static_cast<void*>(module.get()), info.dli_fbase);
    EXPECT_NE(reinterpret_cast<std::uintptr_t>(module.get()) % 4096, 0U);
}

} // namespace
} // namespace k32test
