#include "Kernel32TestSupport.h"

#include <atomic>
#include <mutex>
#include <thread>

namespace k32test {
namespace {

// Collects what went wrong on worker threads, where gtest assertions would flood the output.
class Failures {
public:
    void add(std::string what) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (messages_.size() < 10) {
            messages_.push_back(std::move(what));
        }
        ++count_;
    }

    void expectNone() {
        std::lock_guard<std::mutex> lock(mutex_);
        EXPECT_EQ(count_, 0U);
        for (const std::string& message : messages_) {
            ADD_FAILURE() << message;
        }
    }

private:
    std::mutex mutex_;
    std::vector<std::string> messages_;
    std::size_t count_ = 0;
};

// Under TSan and ASan this shows the registry race-free; the fixture being unloaded at the end
// shows the counts stayed balanced while loads, lookups and final frees interleaved.
TEST(Kernel32Concurrency, LoadsLookupsAndFreesOnOneLibraryFromManyThreads) {
    ASSERT_FALSE(isMapped(kFixtureOk));
    const std::wstring ok = widen(kFixtureOk);
    const std::wstring reentrant = widen(kFixtureReentrant);
    HMODULE stale = LoadLibraryW(ok.c_str());
    ASSERT_NE(stale, nullptr);
    ASSERT_NE(FreeLibrary(stale), 0);

    Failures failures;
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < 6; ++t) {
        workers.emplace_back([&ok, &failures, t] {
            for (int round = 0; round < 150; ++round) {
                HMODULE module = LoadLibraryW(ok.c_str());
                if (module == nullptr) {
                    failures.add("load failed: " + std::to_string(GetLastError()));
                    continue;
                }
                auto add = symbolAs<int (*)(int, int)>(GetProcAddress(module, "k32_fixture_add"));
                auto* value = symbolAs<int*>(GetProcAddress(module, "k32_fixture_value"));
                if (add == nullptr || value == nullptr) {
                    failures.add("lookup failed: " + std::to_string(GetLastError()));
                } else if (add(t, round) != t + round || *value != 42) {
                    failures.add("wrong function or data");
                }
                if (FreeLibrary(module) == 0) {
                    failures.add("free failed: " + std::to_string(GetLastError()));
                }
            }
        });
    }
    for (int t = 0; t < 2; ++t) {
        workers.emplace_back([&reentrant, &failures] {
            for (int round = 0; round < 50; ++round) {
                HMODULE module = LoadLibraryW(reentrant.c_str());
                if (module == nullptr || FreeLibrary(module) == 0) {
                    failures.add("reentrant load or free failed: " + std::to_string(GetLastError()));
                }
            }
        });
    }
    std::vector<std::thread> probes;
    for (int t = 0; t < 2; ++t) {
        probes.emplace_back([stale, &stop, &failures] {
            int notAModule = 0;
            while (!stop.load()) {
                // The stale handle may well be live again through another thread's load.
                if (GetProcAddress(stale, "k32_fixture_add") == nullptr && GetLastError() != ERROR_MOD_NOT_FOUND) {
                    failures.add("stale lookup: " + std::to_string(GetLastError()));
                }
                if (FreeLibrary(reinterpret_cast<HMODULE>(&notAModule)) != 0 || GetLastError() != ERROR_MOD_NOT_FOUND) {
                    failures.add("bogus free: " + std::to_string(GetLastError()));
                }
                // These checks take no lock, so nothing else would make a serialising scheduler
                // (valgrind's) switch to the loading threads.
                std::this_thread::yield();
            }
        });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    stop = true;
    for (std::thread& probe : probes) {
        probe.join();
    }

    failures.expectNone();
    EXPECT_FALSE(isMapped(kFixtureOk));
    EXPECT_FALSE(isMapped(kFixtureReentrant));
}

// Every load here may follow another thread's last free. Under TSan this shows that an unload's
// destructors are ordered before the next load's constructors, as Windows' loader lock orders them.
TEST(Kernel32Concurrency, AnUnloadIsDoneBeforeTheNextLoadOfTheSameImageBegins) {
    const std::wstring path = widen(kFixtureStaticState);
    Failures failures;
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t) {
        workers.emplace_back([&path, &failures] {
            for (int round = 0; round < 100; ++round) {
                HMODULE module = LoadLibraryW(path.c_str());
                if (module == nullptr) {
                    failures.add("load failed: " + std::to_string(GetLastError()));
                    continue;
                }
                auto state = symbolAs<int (*)()>(GetProcAddress(module, "k32_static_state"));
                if (state == nullptr || state() != 7) {
                    failures.add("the constructor's state is not there");
                }
                if (FreeLibrary(module) == 0) {
                    failures.add("free failed: " + std::to_string(GetLastError()));
                }
            }
        });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    failures.expectNone();
    EXPECT_FALSE(isMapped(kFixtureStaticState));
}

TEST(Kernel32Concurrency, LastErrorBelongsToEachThread) {
    SetLastError(11);
    DWORD initial = 1;
    DWORD afterFailure = 0;
    std::thread([&] {
        initial = GetLastError();
        LoadLibraryW(L"/k32-no-such-folder/libabsent.so");
        afterFailure = GetLastError();
    }).join();
    EXPECT_EQ(initial, ERROR_SUCCESS);
    EXPECT_EQ(afterFailure, ERROR_MOD_NOT_FOUND);
    EXPECT_EQ(GetLastError(), 11U);
}

// Which file holds an address, asked while another thread unloads that module: the stand-in
// answers from its own table under the loader lock, with the file's path or 126, and never reads
// what the dynamic linker has freed (ASan sees that read, if it happens).
TEST(Kernel32Concurrency, ModuleOfAnAddressWhileAnotherThreadUnloadsIt) {
    ASSERT_FALSE(isMapped(kFixtureOk));
    constexpr DWORD kFromAddress =
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT;
    const std::wstring ok = widen(kFixtureOk);
    const std::wstring expected = widen(std::filesystem::absolute(kFixtureOk).lexically_normal().string());
    Failures failures;
    std::atomic<const void*> address{nullptr};
    std::atomic<bool> stop{false};
    std::thread cycler([&] {
        for (int round = 0; round < 300; ++round) {
            HMODULE module = LoadLibraryW(ok.c_str());
            if (module == nullptr) {
                failures.add("load failed: " + std::to_string(GetLastError()));
                continue;
            }
            address.store(symbolAs<const void*>(GetProcAddress(module, "k32_fixture_add")));
            FreeLibrary(module);
        }
        stop.store(true);
    });
    std::vector<std::thread> askers;
    for (int t = 0; t < 3; ++t) {
        askers.emplace_back([&] {
            std::vector<wchar_t> name(4096);
            while (!stop.load()) {
                const void* where = address.load();
                if (where == nullptr) {
                    continue;
                }
                HMODULE module = nullptr;
                if (GetModuleHandleExW(kFromAddress, static_cast<LPCWSTR>(where), &module) == 0) {
                    if (GetLastError() != ERROR_MOD_NOT_FOUND) {
                        failures.add("GetModuleHandleExW: " + std::to_string(GetLastError()));
                    }
                    continue;
                }
                const DWORD length = GetModuleFileNameW(module, name.data(), static_cast<DWORD>(name.size()));
                if (length == 0 && GetLastError() != ERROR_MOD_NOT_FOUND) {
                    failures.add("GetModuleFileNameW: " + std::to_string(GetLastError()));
                } else if (length != 0 && std::wstring(name.data(), length) != expected) {
                    failures.add("named another file: " + testing::PrintToString(std::wstring(name.data(), length)));
                }
            }
        });
    }
    cycler.join();
    for (std::thread& asker : askers) {
        asker.join();
    }
    failures.expectNone();
    EXPECT_FALSE(isMapped(kFixtureOk));
}

} // namespace
} // namespace k32test
