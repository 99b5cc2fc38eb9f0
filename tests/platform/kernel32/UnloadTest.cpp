#include "Kernel32TestSupport.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <functional>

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

// Whatever the destructor is given must stay usable: a load of an image whose unload is under way
// fails, with a reason, instead of handing out a handle the dynamic linker is about to unmap.
TEST(Kernel32Unload, ALoadFromTheImagesOwnDestructorFailsAndSaysWhy) {
    Module module(kFixtureReloadsItself);
    ASSERT_NE(module.get(), nullptr) << GetLastError();
    auto reportTo =
        symbolAs<void (*)(HMODULE*, FARPROC*, DWORD*)>(GetProcAddress(module.get(), "k32_reloads_itself_report_to"));
    ASSERT_NE(reportTo, nullptr) << GetLastError();
    auto again = reinterpret_cast<HMODULE>(std::uintptr_t{1});
    FARPROC answer = nullptr;
    DWORD error = ERROR_SUCCESS;
    reportTo(&again, &answer, &error);
    ASSERT_NE(FreeLibrary(module.release()), 0) << GetLastError();
    EXPECT_FALSE(isMapped(kFixtureReloadsItself));
    EXPECT_EQ(again, nullptr) << "handed out a handle of an unmapped image";
    EXPECT_EQ(answer, nullptr);
    EXPECT_EQ(error, ERROR_MOD_NOT_FOUND);
    const std::wstring text = formatMessage(ERROR_MOD_NOT_FOUND);
    EXPECT_NE(text.find(L"being unloaded"), std::wstring::npos) << testing::PrintToString(text);
    EXPECT_NE(text.find(widen(kFixtureReloadsItself)), std::wstring::npos) << testing::PrintToString(text);
    Module later(kFixtureReloadsItself);
    ASSERT_NE(later.get(), nullptr) << GetLastError();
    EXPECT_NE(GetProcAddress(later.get(), "k32_reloads_itself_answer"), nullptr) << GetLastError();
}

std::size_t openDescriptors() {
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator()));
}

// The nested load inside the constructor must reuse the outer load's descriptor name, or one
// descriptor is left open per load.
TEST(Kernel32Unload, AConstructorThatLoadsItsOwnFileLeavesNoDescriptorBehind) {
    const std::size_t before = openDescriptors();
    for (int round = 0; round < 50; ++round) {
        Module module(kFixtureLoadsItself);
        ASSERT_NE(module.get(), nullptr) << GetLastError();
        auto answer = symbolAs<int (*)()>(GetProcAddress(module.get(), "k32_loads_itself_answer"));
        ASSERT_NE(answer, nullptr) << GetLastError();
        EXPECT_EQ(answer(), 42);
    }
    EXPECT_FALSE(isMapped(kFixtureLoadsItself));
    EXPECT_EQ(openDescriptors(), before);
}

} // namespace
} // namespace k32test

namespace k32test {
namespace {

// The dynamic linker keeps every name an image was opened by while the image stays mapped; a
// descriptor name it learnt for an image held elsewhere must not be reused for another file.
TEST(Kernel32Unload, ImageHeldElsewhereDoesNotAnswerForTheNextFileLoaded) {
    void* held = dlopen(kFixtureOk.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(held, nullptr);
    for (int round = 0; round < 3; ++round) {
        HMODULE first = LoadLibraryW(widen(kFixtureOk).c_str());
        ASSERT_NE(first, nullptr) << GetLastError();
        EXPECT_NE(FreeLibrary(first), 0);
        Module other(kFixtureStaticState);
        ASSERT_NE(other.get(), nullptr) << GetLastError();
        EXPECT_NE(GetProcAddress(other.get(), "k32_static_state"), nullptr) << "round " << round;
        EXPECT_EQ(GetProcAddress(other.get(), "k32_fixture_add"), nullptr) << "round " << round;
    }
    dlclose(held);
    EXPECT_FALSE(isMapped(kFixtureOk));
}

} // namespace
} // namespace k32test

namespace k32test {
namespace {

// The lowest descriptor number free, which the next open gets.
int nextDescriptor() {
    const int probe = dup(STDIN_FILENO);
    close(probe);
    return probe;
}

// A module's image outlived its last free, and the descriptor number in the name the linker knows it
// by has since been opened on something else. The image may go at any moment (or has gone), and the
// linker would then open what the number now opens: a later load of the file must not give that name.
struct StaleName {
    const char* name;
    // Loads the file at `path` and frees it, leaving its image mapped, as long as `release` does not run.
    std::function<void(const ScratchDir&, const std::string& path, std::function<void()>& release)> leave;
    bool imageGone;
    // What takes the descriptor number meanwhile.
    std::function<int(const ScratchDir&)> occupy;
};

std::ostream& operator<<(std::ostream& out, const StaleName& stale) { return out << stale.name; }

int openFifo(const ScratchDir& s) {
    const std::string fifo = s.path() + "/fifo";
    mkfifo(fifo.c_str(), 0600);
    return ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
}

int openOtherLibrary(const ScratchDir&) { return ::open(kFixtureStaticState.c_str(), O_RDONLY); }

// The image stays because a library that needs it, by its soname, was loaded after it.
void leaveToADependent(const ScratchDir&, const std::string& path, std::function<void()>& release) {
    HMODULE module = LoadLibraryW(widen(path).c_str());
    HMODULE dependent = LoadLibraryW(widen(kFixtureMissingDependency).c_str());
    FreeLibrary(module);
    release = [dependent] { FreeLibrary(dependent); };
}

const StaleName kStaleNames[] = {
    {"NeverUnloadedWithAFifoAtItsNumber",
     [](const ScratchDir&, const std::string& path, std::function<void()>&) {
         FreeLibrary(LoadLibraryW(widen(path).c_str()));
     },
     false, openFifo},
    {"UnmappedSinceWithAFifoAtItsNumber", leaveToADependent, true, openFifo},
    {"UnmappedSinceWithAnotherLibraryAtItsNumber", leaveToADependent, true, openOtherLibrary},
};

class StaleNameTest : public testing::TestWithParam<StaleName> {};

TEST_P(StaleNameTest, IsNeverGivenForWhatItsNumberNowOpens) {
    ScratchDir scratch;
    const StaleName& stale = GetParam();
    const std::string path =
        scratch.write("libstale.so", readFile(stale.imageGone ? kAbsentDependency : kFixtureNeverUnloaded));
    ChildResult result = runInChild(20, [&] {
        const int number = nextDescriptor();
        std::function<void()> release = [] {};
        stale.leave(scratch, path, release);
        if (!isMapped(path)) {
            return 2;
        }
        const int occupied = stale.occupy(scratch);
        if (occupied != number) {
            std::fprintf(stderr, "descriptor %d taken, not %d", occupied, number);
            return 3;
        }
        release();
        if (isMapped(path) == stale.imageGone) {
            return 4;
        }
        Module again(path);
        if (again.get() == nullptr) {
            std::fprintf(stderr, "%u: %ls", static_cast<unsigned>(GetLastError()),
                         formatMessage(GetLastError()).c_str());
            return 5;
        }
        const char* own = stale.imageGone ? "k32_absent_dependency_answer" : "k32_fixture_add";
        return GetProcAddress(again.get(), own) != nullptr && GetProcAddress(again.get(), "k32_static_state") == nullptr
                   ? 0
                   : 6;
    });
    EXPECT_TRUE(result.exited) << result;
    EXPECT_EQ(result.exitCode, 0) << result;
}

INSTANTIATE_TEST_SUITE_P(Kernel32, StaleNameTest, testing::ValuesIn(kStaleNames), CaseName());

} // namespace
} // namespace k32test
