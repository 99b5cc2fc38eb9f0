#include "Kernel32TestSupport.h"

#include <atomic>
#include <thread>

namespace k32test {
namespace {

// A child forked while another thread is inside LoadLibraryW inherits the loader lock as that
// thread held it; glibc resets its own lock in the child, and the stand-in must reset its own.
TEST(Kernel32Fork, ChildForkedDuringAnotherThreadsLoadCanLoadAndUseItsHandles) {
    const std::wstring ok = widen(kFixtureOk);
    const std::wstring other = widen(kFixtureStaticState);
    Module held(kFixtureOk);
    ASSERT_NE(held.get(), nullptr);
    HMODULE heldHandle = held.get();

    std::atomic<bool> stop{false};
    std::vector<std::thread> loaders;
    for (int t = 0; t < 2; ++t) {
        loaders.emplace_back([&] {
            while (!stop.load()) {
                HMODULE module = LoadLibraryW(other.c_str());
                if (module != nullptr) {
                    FreeLibrary(module);
                }
            }
        });
    }
    int stuck = 0;
    for (int round = 0; round < 30; ++round) {
        ChildResult result = runInChild(10, [&] {
            HMODULE module = LoadLibraryW(ok.c_str());
            if (module != heldHandle) {
                return 1;
            }
            auto add = symbolAs<int (*)(int, int)>(GetProcAddress(heldHandle, "k32_fixture_add"));
            if (add == nullptr || add(1, 2) != 3) {
                return 2;
            }
            if (FreeLibrary(module) == 0 || FreeLibrary(heldHandle) == 0 || isLoaded(kFixtureOk)) {
                return 3;
            }
            return 0;
        });
        if (!result.exited || result.exitCode != 0) {
            ++stuck;
            ADD_FAILURE() << "child " << round << ": " << result;
            if (stuck == 3) {
                break;
            }
        }
    }
    stop = true;
    for (std::thread& loader : loaders) {
        loader.join();
    }
}

} // namespace
} // namespace k32test
