#include "FaultInjection.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Trivial, so it needs no initialisation on any thread and is safe in every allocation.
struct Arming {
    bool armed;
    long countdown;
    long allocations;
    bool fired;
};

thread_local Arming arming{};

// A fixed table rather than a header on each block: a block is then just what malloc gave,
// whichever code frees it. Freed blocks are looked up only while the table holds any.
constexpr std::size_t tableCapacity = 1U << 14;
void* survivors[tableCapacity];
std::size_t survivorCount = 0;
bool overflowed = false;
std::atomic<std::size_t> survivorHint{0};
std::atomic_flag tableLock = ATOMIC_FLAG_INIT;

class TableGuard {
public:
    TableGuard() noexcept {
        while (tableLock.test_and_set(std::memory_order_acquire)) {
        }
    }
    ~TableGuard() { tableLock.clear(std::memory_order_release); }
    TableGuard(const TableGuard&) = delete;
    TableGuard& operator=(const TableGuard&) = delete;
};

bool faultNow() noexcept {
    Arming& state = arming;
    if (!state.armed) {
        return false;
    }
    ++state.allocations;
    if (state.countdown > 0 && --state.countdown == 0) {
        state.fired = true;
        return true;
    }
    return false;
}

void remember(void* block) noexcept {
    if (!arming.armed) {
        return;
    }
    const TableGuard guard;
    if (survivorCount < tableCapacity) {
        survivors[survivorCount++] = block;
    } else {
        overflowed = true;
    }
    survivorHint.store(survivorCount, std::memory_order_relaxed);
}

void forget(void* block) noexcept {
    if (survivorHint.load(std::memory_order_relaxed) == 0) {
        return;
    }
    const TableGuard guard;
    for (std::size_t i = survivorCount; i > 0; --i) {
        if (survivors[i - 1] == block) {
            survivors[i - 1] = survivors[--survivorCount];
            break;
        }
    }
    survivorHint.store(survivorCount, std::memory_order_relaxed);
}

void* allocateOrThrow(std::size_t size, std::size_t alignment) {
    if (faultNow()) {
        throw std::bad_alloc();
    }
    if (size == 0) {
        size = 1;
    }
    for (;;) {
        void* block = nullptr;
        if (alignment <= alignof(std::max_align_t)) {
            block = std::malloc(size);
        } else if (posix_memalign(&block, alignment, size) != 0) {
            block = nullptr;
        }
        if (block != nullptr) {
            remember(block);
            return block;
        }
        const std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) {
            throw std::bad_alloc();
        }
        handler();
    }
}

void* allocateOrNull(std::size_t size, std::size_t alignment) noexcept {
    try {
        return allocateOrThrow(size, alignment);
    } catch (...) {
        return nullptr;
    }
}

void release(void* block) noexcept {
    if (block != nullptr) {
        forget(block);
        std::free(block);
    }
}

std::size_t alignmentOf(std::align_val_t alignment) { return static_cast<std::size_t>(alignment); }

} // namespace

namespace storage::sharedlib::testkit::faults {

ArmedAllocations::ArmedAllocations(long failAt) {
    if (arming.armed) {
        std::abort();
    }
    arming = Arming{true, failAt, 0, false};
}

ArmedAllocations::~ArmedAllocations() { arming.armed = false; }

bool ArmedAllocations::fired() const noexcept { return arming.fired; }

long ArmedAllocations::allocations() const noexcept { return arming.allocations; }

long takeSurvivingBlocks() noexcept {
    const TableGuard guard;
    const long count = overflowed ? -1 : static_cast<long>(survivorCount);
    survivorCount = 0;
    overflowed = false;
    survivorHint.store(0, std::memory_order_relaxed);
    return count;
}

} // namespace storage::sharedlib::testkit::faults

void* operator new(std::size_t size) { return allocateOrThrow(size, 0); }
void* operator new[](std::size_t size) { return allocateOrThrow(size, 0); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocateOrNull(size, 0); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocateOrNull(size, 0); }
void* operator new(std::size_t size, std::align_val_t alignment) {
    return allocateOrThrow(size, alignmentOf(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return allocateOrThrow(size, alignmentOf(alignment));
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return allocateOrNull(size, alignmentOf(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return allocateOrNull(size, alignmentOf(alignment));
}

void operator delete(void* block) noexcept { release(block); }
void operator delete[](void* block) noexcept { release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { release(block); }
void operator delete(void* block, std::size_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t) noexcept { release(block); }
void operator delete(void* block, std::align_val_t) noexcept { release(block); }
void operator delete[](void* block, std::align_val_t) noexcept { release(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept { release(block); }
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept { release(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { release(block); }
