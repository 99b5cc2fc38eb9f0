#include "ModuleTable.h"
#include "Boundary.h"
#include "LinkerNames.h"
#include "SystemAllocator.h"

#include <pthread.h>

#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kernel32::detail {
namespace {

constexpr std::uint64_t s_referenceMask = 0xFFFFFFFFU;
constexpr unsigned s_generationShift = 32;

// A handle is tag | index << 8 | generation << 32 (fewer generation bits on 32-bit machines). The
// odd tag keeps it off every aligned address, so it never equals a module's base address or a
// pointer to data.
constexpr std::uintptr_t s_tag = 0x4B;
constexpr unsigned s_indexShift = 8;
constexpr std::size_t s_chunkSize = 256;
constexpr std::size_t s_chunkCount = 256;
constexpr std::uintptr_t s_indexMask = s_chunkSize * s_chunkCount - 1;
constexpr unsigned s_handleGenerationShift = sizeof(std::uintptr_t) == 8 ? 32 : 24;
constexpr std::uint64_t s_handleGenerationMask = sizeof(std::uintptr_t) == 8 ? 0xFFFFFFFFU : 0xFFU;

struct Chunk {
    ModuleSlot slots[s_chunkSize];
};

struct KeyHash {
    std::size_t operator()(const void* key) const noexcept { return std::hash<const void*>()(key); }
    std::size_t operator()(const SystemString& key) const noexcept {
        return std::hash<std::string_view>()(std::string_view(key.data(), key.size()));
    }
};

template <typename Key>
using IndexMap = std::unordered_map<Key, std::uint32_t, KeyHash, std::equal_to<Key>,
                                    SystemAllocator<std::pair<const Key, std::uint32_t>>>;

std::atomic<Chunk*> s_chunks[s_chunkCount];

// Touched only under the loader lock. Never destroyed: libraries still loaded at exit may free
// each other from their destructors.
struct Index {
    std::uint32_t slotCount = 0;
    std::uint32_t freeList = UINT32_MAX;
    IndexMap<void*> byImage;
    IndexMap<SystemString> byPath;
};

Index& index() {
    alignas(Index) static unsigned char storage[sizeof(Index)];
    static Index* const instance = ::new (static_cast<void*>(storage)) Index();
    return *instance;
}

pthread_mutex_t s_loaderLock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

void lockBeforeFork() noexcept { pthread_mutex_lock(&s_loaderLock); }
void unlockInParent() noexcept { pthread_mutex_unlock(&s_loaderLock); }

// The child's only thread is the one that forked, under a new thread id the mutex does not know
// as its owner: it gets a fresh lock. The table is as the parent left it between two loads.
void resetInChild() noexcept {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&s_loaderLock, &attributes);
    pthread_mutexattr_destroy(&attributes);
}

bool installForkHandlers() noexcept { return pthread_atfork(lockBeforeFork, unlockInParent, resetInChild) == 0; }

const bool s_forkHandlers = installForkHandlers();

std::uint32_t slotIndex(const ModuleSlot* slot) noexcept { return slot->number; }

ModuleSlot* slotAt(std::uintptr_t index) noexcept {
    Chunk* chunk = s_chunks[index / s_chunkSize].load(std::memory_order_acquire);
    return chunk == nullptr ? nullptr : &chunk->slots[index % s_chunkSize];
}

std::uintptr_t encode(std::uintptr_t index, std::uintptr_t generation) noexcept {
    return s_tag | (index << s_indexShift) | (generation << s_handleGenerationShift);
}

// Every bit counts, as on Windows: a value that differs from a handed-out one in any bit names nothing.
bool decode(HMODULE module, std::uint32_t& index, std::uint64_t& generation) noexcept {
    const auto value = reinterpret_cast<std::uintptr_t>(module);
    const std::uintptr_t slot = (value >> s_indexShift) & s_indexMask;
    const std::uintptr_t bits = (value >> s_handleGenerationShift) & s_handleGenerationMask;
    if (encode(slot, bits) != value) {
        return false;
    }
    index = static_cast<std::uint32_t>(slot);
    generation = bits;
    return true;
}

ModuleSlot* acquireIndex(std::uint32_t index, std::uint64_t generation) noexcept {
    ModuleSlot* slot = slotAt(index);
    if (slot == nullptr) {
        return nullptr;
    }
    std::uint64_t state = slot->state.load(std::memory_order_relaxed);
    do {
        std::uint64_t references = state & s_referenceMask;
        if (((state >> s_generationShift) & s_handleGenerationMask) != generation || references == 0 ||
            references == s_referenceMask) {
            return nullptr;
        }
    } while (
        !slot->state.compare_exchange_weak(state, state + 1, std::memory_order_acquire, std::memory_order_relaxed));
    return slot;
}

// The images whose destructors are running, innermost first: unloads nest when destructors free
// libraries. Nodes live on the unloading thread's stack, under the loader lock.
struct Unloading {
    const void* image;
    Unloading* outer;
};

Unloading* s_unloading = nullptr;

void forget(std::uint32_t slotNumber, ModuleSlot* slot) noexcept {
    Index& all = index();
    for (const std::string& shortcut : slot->shortcuts) {
        IndexMap<SystemString>::iterator entry;
        try {
            entry = all.byPath.find(SystemString(shortcut.data(), shortcut.size()));
        } catch (...) {
            // Out of memory for the key: the slow way, since a stale entry would name the slot's next module.
            for (entry = all.byPath.begin(); entry != all.byPath.end();) {
                entry = entry->second == slotNumber ? all.byPath.erase(entry) : std::next(entry);
            }
            break;
        }
        // The text may name a newer module by now, if the file at that path was replaced.
        if (entry != all.byPath.end() && entry->second == slotNumber) {
            all.byPath.erase(entry);
        }
    }
    std::vector<std::string>().swap(slot->shortcuts);
    auto image = all.byImage.find(slot->image);
    if (image != all.byImage.end() && image->second == slotNumber) {
        all.byImage.erase(image);
    }
}

void freeSlot(std::uint32_t slotNumber, ModuleSlot* slot, bool mapped) noexcept {
    if (slot->file.known) {
        releaseLinkerName(slot->file, slot->image, mapped);
    }
    slot->file = FileId{};
    slot->image = nullptr;
    std::string().swap(slot->path);
    std::uint64_t generation = slot->state.load(std::memory_order_relaxed) >> s_generationShift;
    slot->state.store((generation + 1) << s_generationShift, std::memory_order_release);
    Index& all = index();
    slot->nextFree = all.freeList;
    all.freeList = slotNumber;
}

// The last reference is gone, so no look-up can start on this slot any more.
bool retire(ModuleSlot* slot) noexcept {
    LoaderGuard lock;
    const std::uint32_t slotNumber = slotIndex(slot);
    forget(slotNumber, slot);
    void* image = slot->image;
    const std::uintptr_t begin = slot->exports.begin();
    Unloading unloading{image, s_unloading};
    s_unloading = &unloading;
    const bool closed = closeImage(image, slot->path.c_str());
    s_unloading = unloading.outer;
    freeSlot(slotNumber, slot, isMappedAt(begin, image));
    return closed;
}

} // namespace

LoaderGuard::LoaderGuard() noexcept { pthread_mutex_lock(&s_loaderLock); }

LoaderGuard::~LoaderGuard() { pthread_mutex_unlock(&s_loaderLock); }

ModuleSlot* acquire(HMODULE module) noexcept {
    std::uint32_t index = 0;
    std::uint64_t generation = 0;
    return decode(module, index, generation) ? acquireIndex(index, generation) : nullptr;
}

void release(ModuleSlot* slot) noexcept {
    if ((slot->state.fetch_sub(1, std::memory_order_acq_rel) & s_referenceMask) == 1) {
        retire(slot);
    }
}

Release releaseHandle(HMODULE module) noexcept {
    std::uint32_t index = 0;
    std::uint64_t generation = 0;
    if (!decode(module, index, generation)) {
        return Release::Unknown;
    }
    ModuleSlot* slot = slotAt(index);
    if (slot == nullptr) {
        return Release::Unknown;
    }
    std::uint64_t state = slot->state.load(std::memory_order_relaxed);
    do {
        if (((state >> s_generationShift) & s_handleGenerationMask) != generation || (state & s_referenceMask) == 0) {
            return Release::Unknown;
        }
    } while (
        !slot->state.compare_exchange_weak(state, state - 1, std::memory_order_acq_rel, std::memory_order_relaxed));
    if ((state & s_referenceMask) != 1) {
        return Release::Kept;
    }
    return retire(slot) ? Release::Unloaded : Release::CloseFailed;
}

HMODULE handleOf(const ModuleSlot* slot) noexcept {
    const std::uintptr_t generation =
        (slot->state.load(std::memory_order_relaxed) >> s_generationShift) & s_handleGenerationMask;
    const std::uintptr_t value = encode(slotIndex(slot), generation);
    return reinterpret_cast<HMODULE>(value); // NOLINT(performance-no-int-to-ptr): a handle is a number
}

ModuleSlot* acquireByPath(const std::string& path) noexcept {
    Index& all = index();
    IndexMap<SystemString>::const_iterator found;
    try {
        found = all.byPath.find(SystemString(path.data(), path.size()));
    } catch (...) {
        return nullptr;
    }
    if (found == all.byPath.end()) {
        return nullptr;
    }
    ModuleSlot* slot = slotAt(found->second);
    std::uint64_t generation = (slot->state.load(std::memory_order_relaxed) >> s_generationShift);
    return acquireIndex(found->second, generation & s_handleGenerationMask);
}

ModuleSlot* acquireByImage(void* image) noexcept {
    Index& all = index();
    auto found = all.byImage.find(image);
    if (found == all.byImage.end()) {
        return nullptr;
    }
    ModuleSlot* slot = slotAt(found->second);
    std::uint64_t generation = (slot->state.load(std::memory_order_relaxed) >> s_generationShift);
    return acquireIndex(found->second, generation & s_handleGenerationMask);
}

bool isBeingUnloaded(const void* image) noexcept {
    for (const Unloading* unloading = s_unloading; unloading != nullptr; unloading = unloading->outer) {
        if (unloading->image == image) {
            return true;
        }
    }
    return false;
}

const ModuleSlot* liveSlotOf(const void* image, bool& unloading) noexcept {
    unloading = isBeingUnloaded(image);
    if (unloading) {
        return nullptr;
    }
    const Index& all = index();
    auto found = all.byImage.find(const_cast<void*>(image));
    if (found == all.byImage.end()) {
        return nullptr;
    }
    const ModuleSlot* slot = slotAt(found->second);
    // No reference left: a FreeLibrary on another thread is about to unload it.
    unloading = (slot->state.load(std::memory_order_acquire) & s_referenceMask) == 0;
    return unloading ? nullptr : slot;
}

ModuleSlot* publish(void* image, const OwnExports& exports, std::string path, FileId file) noexcept {
    Index& all = index();
    std::uint32_t slotNumber = all.freeList;
    if (slotNumber != UINT32_MAX) {
        all.freeList = slotAt(slotNumber)->nextFree;
    } else {
        if (all.slotCount == s_chunkSize * s_chunkCount) {
            return nullptr;
        }
        slotNumber = all.slotCount;
        if (slotNumber % s_chunkSize == 0) {
            void* memory = std::malloc(sizeof(Chunk));
            if (memory == nullptr) {
                return nullptr;
            }
            auto* chunk = ::new (memory) Chunk();
            for (std::uint32_t i = 0; i < s_chunkSize; ++i) {
                chunk->slots[i].number = slotNumber + i;
            }
            s_chunks[slotNumber / s_chunkSize].store(chunk, std::memory_order_release);
        }
        ++all.slotCount;
    }
    ModuleSlot* slot = slotAt(slotNumber);
    slot->image = image;
    slot->exports = exports;
    slot->path = std::move(path);
    slot->file = file;
    std::uint64_t generation = slot->state.load(std::memory_order_relaxed) >> s_generationShift;
    if ((generation & s_handleGenerationMask) == 0) {
        // Generation 0 would let a handle of all zero generation bits, like a small integer, decode.
        ++generation;
    }
    slot->state.store((generation << s_generationShift) | 1U, std::memory_order_release);
    try {
        all.byImage.insert_or_assign(image, slotNumber);
    } catch (...) {
        // Only an index: without it a second load of the image gets a second handle.
    }
    return slot;
}

void rememberPath(ModuleSlot* slot, const std::string& path) noexcept {
    try {
        bool known = false;
        for (const std::string& shortcut : slot->shortcuts) {
            known = known || shortcut == path;
        }
        if (!known) {
            slot->shortcuts.push_back(path);
        }
        index().byPath.insert_or_assign(SystemString(path.data(), path.size()), slotIndex(slot));
    } catch (...) {
        // Only a shortcut: without it the next load opens the file again.
    }
}

} // namespace kernel32::detail
