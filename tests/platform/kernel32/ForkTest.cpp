#include "Kernel32TestSupport.h"

#include <atomic>
#include <functional>
#include <thread>

namespace k32test {
namespace {

// Under ThreadSanitizer every image mapped anew grows the shadow the kernel counts against fork,
// so a long run of loads makes fork itself fail there; a few children still show the lock reset.
#if defined(__SANITIZE_THREAD__)
constexpr int kChildren = 6;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr int kChildren = 6;
#else
constexpr int kChildren = 30;
#endif
#else
constexpr int kChildren = 30;
#endif

// Threads that repeat `step` until the object goes; stopped and joined on every way out, so a failing
// assertion cannot leave joinable threads behind.
class Repeating {
public:
    Repeating(int count, const std::function<void()>& step) {
        for (int t = 0; t < count; ++t) {
            m_threads.emplace_back([this, step] {
                while (!m_stop.load()) {
                    step();
                }
            });
        }
    }
    ~Repeating() {
        m_stop = true;
        for (std::thread& thread : m_threads) {
            thread.join();
        }
    }
    Repeating(const Repeating&) = delete;
    Repeating& operator=(const Repeating&) = delete;

private:
    std::atomic<bool> m_stop{false};
    std::vector<std::thread> m_threads;
};

// A child forked while another thread is inside LoadLibraryW inherits the loader lock as that
// thread held it; glibc resets its own lock in the child, and the stand-in must reset its own.
TEST(Kernel32Fork, ChildForkedDuringAnotherThreadsLoadCanLoadAndUseItsHandles) {
    const std::wstring ok = widen(kFixtureOk);
    const std::wstring other = widen(kFixtureStaticState);
    Module held(kFixtureOk);
    ASSERT_NE(held.get(), nullptr);
    HMODULE heldHandle = held.get();

    const Repeating loaders(2, [&other] {
        HMODULE module = LoadLibraryW(other.c_str());
        if (module != nullptr) {
            FreeLibrary(module);
        }
    });
    int stuck = 0;
    for (int round = 0; round < kChildren; ++round) {
        ChildResult result = runInChild(10, [&] {
            HMODULE module = LoadLibraryW(ok.c_str());
            if (module != heldHandle) {
                return 1;
            }
            auto add = symbolAs<int (*)(int, int)>(GetProcAddress(heldHandle, "k32_fixture_add"));
            if (add == nullptr || add(1, 2) != 3) {
                return 2;
            }
            if (FreeLibrary(module) == 0 || FreeLibrary(heldHandle) == 0 || isMapped(kFixtureOk)) {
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
}

// The folders a USER_DIRS load reads are kept under the loader lock, so a child forked while
// another thread adds and removes folders finds them whole and the lock free.
TEST(Kernel32Fork, ChildForkedDuringAnotherThreadsAddDllDirectoryLoadsFromTheAddedFolders) {
    ScratchDir scratch;
    const std::string name = "libk32-fork-folder.so";
    scratch.write(name, readFile(kFixtureOk));
    const std::wstring folder = widen(scratch.path());
    DLL_DIRECTORY_COOKIE kept = AddDllDirectory(folder.c_str());
    ASSERT_NE(kept, nullptr);
    const Repeating adders(2, [&folder] { RemoveDllDirectory(AddDllDirectory(folder.c_str())); });
    for (int round = 0; round < kChildren; ++round) {
        const ChildResult result = runInChild(10, [&] {
            HMODULE module = LoadLibraryExW(widen(name).c_str(), nullptr, LOAD_LIBRARY_SEARCH_USER_DIRS);
            return module != nullptr && FreeLibrary(module) != 0 ? 0 : 1;
        });
        ASSERT_TRUE(result.exited && result.exitCode == 0) << "child " << round << ": " << result;
    }
    EXPECT_NE(RemoveDllDirectory(kept), 0);
}

} // namespace
} // namespace k32test
