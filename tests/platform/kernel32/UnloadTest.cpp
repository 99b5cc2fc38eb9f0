#include "Kernel32TestSupport.h"

namespace k32test {
namespace {

// After an exception crosses dlopen the dynamic linker's lock stays held and every later load, on
// any thread, hangs; the stand-in ends the process at once instead, naming the library.
TEST(Kernel32Boundary, ExceptionFromAConstructorEndsTheProcessNamingTheLibrary) {
    ChildResult result = runInChild(20, [] {
        LoadLibraryW(widen(kFixtureThrowingConstructor).c_str());
        // Reached only when the load returned: a later load then shows whether the loader still works.
        HMODULE ok = LoadLibraryW(widen(kFixtureOk).c_str());
        return ok != nullptr ? 0 : 1;
    });
    EXPECT_FALSE(result.exited) << result;
    EXPECT_EQ(result.signal, SIGABRT) << result;
    EXPECT_NE(result.errors.find(kFixtureThrowingConstructor), std::string::npos) << result;
    EXPECT_NE(result.errors.find("constructor"), std::string::npos) << result;
}

// The destructor loads its own image again and keeps that share, while the dynamic linker unmaps the
// image regardless: later loads must map it anew, not be handed what the linker has freed.
TEST(Kernel32Unload, ImageReloadedByItsOwnDestructorDoesNotLeaveAStaleShortcut) {
    ChildResult result = runInChild(20, [] {
        const std::wstring path = widen(kFixtureReloadsItself);
        for (int round = 0; round < 3; ++round) {
            HMODULE module = LoadLibraryW(path.c_str());
            if (module == nullptr) {
                return 10 + round;
            }
            auto answer = symbolAs<int (*)()>(GetProcAddress(module, "k32_reloads_itself_answer"));
            if (answer == nullptr || answer() != 42) {
                return 20 + round;
            }
            if (FreeLibrary(module) == 0) {
                return 30 + round;
            }
        }
        return 0;
    });
    EXPECT_TRUE(result.exited) << result;
    EXPECT_EQ(result.exitCode, 0) << result;
}

} // namespace
} // namespace k32test
