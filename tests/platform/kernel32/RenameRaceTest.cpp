#include "Kernel32TestSupport.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <thread>

namespace k32test {
namespace {

// Another process swaps the file between the stand-in's check and the dynamic linker's open: a FIFO
// would block the load for good under both loader locks, a truncated copy would raise SIGBUS.
// Every load must succeed or fail with a code.
TEST(Kernel32RenameRace, FileSwappedDuringTheLoadIsEitherLoadedOrRefused) {
    ScratchDir scratch;
    const std::string image = readFile(kFixtureOk);
    const std::string target = scratch.path() + "/libswapped.so";
    scratch.write("libswapped.so", image);

    ChildResult result = runInChild(60, [&] {
        std::atomic<bool> stop{false};
        std::thread writer([&] {
            const std::string next = scratch.path() + "/next";
            for (unsigned round = 0; !stop.load(); ++round) {
                unlink(next.c_str());
                switch (round % 3) {
                case 0:
                    mkfifo(next.c_str(), 0600);
                    break;
                case 1:
                    scratch.write("next", image.substr(0, image.size() / 3));
                    break;
                default:
                    scratch.write("next", image);
                    break;
                }
                std::rename(next.c_str(), target.c_str());
            }
        });
        const std::wstring path = widen(target);
        int failedWithoutCode = 0;
        for (int load = 0; load < 3000; ++load) {
            SetLastError(ERROR_SUCCESS);
            HMODULE module = LoadLibraryW(path.c_str());
            if (module != nullptr) {
                FreeLibrary(module);
            } else if (GetLastError() == ERROR_SUCCESS) {
                ++failedWithoutCode;
            }
        }
        stop = true;
        writer.join();
        return failedWithoutCode == 0 ? 0 : 1;
    });
    EXPECT_TRUE(result.exited) << result;
    EXPECT_EQ(result.exitCode, 0) << result;
}

} // namespace
} // namespace k32test
