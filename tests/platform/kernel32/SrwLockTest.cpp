#include "Kernel32TestSupport.h"

#include <future>
#include <memory>
#include <thread>

namespace k32test {
namespace {

SRWLOCK staticLock = SRWLOCK_INIT;

// Writers keep two plain counters equal only while holding the lock; a reader that ever sees them
// differ, or TSan, or a lost increment, shows the lock did not exclude.
void hammer(PSRWLOCK lock) {
    constexpr int kWriters = 4;
    constexpr int kReaders = 4;
    constexpr int kRounds = 2000;
    long first = 0;
    long second = 0;
    std::atomic<int> torn{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kWriters; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                AcquireSRWLockExclusive(lock);
                ++first;
                std::this_thread::yield();
                ++second;
                ReleaseSRWLockExclusive(lock);
            }
        });
    }
    for (int t = 0; t < kReaders; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                AcquireSRWLockShared(lock);
                if (first != second) {
                    ++torn;
                }
                ReleaseSRWLockShared(lock);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(first, long{kWriters} * kRounds);
    EXPECT_EQ(second, long{kWriters} * kRounds);
}

TEST(Kernel32SrwLock, StaticallyInitialisedLockExcludes) { hammer(&staticLock); }

TEST(Kernel32SrwLock, InitializedLockExcludes) {
    auto lock = std::make_unique<SRWLOCK>();
    InitializeSRWLock(lock.get());
    hammer(lock.get());
}

// Would hang, not fail, if shared holders excluded each other.
TEST(Kernel32SrwLock, SharedHoldersDoNotExcludeEachOther) {
    SRWLOCK lock = SRWLOCK_INIT;
    std::promise<void> secondIn;
    std::promise<void> firstDone;
    AcquireSRWLockShared(&lock);
    std::thread other([&] {
        AcquireSRWLockShared(&lock);
        secondIn.set_value();
        firstDone.get_future().wait();
        ReleaseSRWLockShared(&lock);
    });
    secondIn.get_future().wait();
    ReleaseSRWLockShared(&lock);
    firstDone.set_value();
    other.join();

    AcquireSRWLockExclusive(&lock);
    ReleaseSRWLockExclusive(&lock);
}

} // namespace
} // namespace k32test
