#pragma once

#include "OwnExports.h"

#include <kernel32/Kernel32.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace kernel32::detail {

struct FileId {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool known = false;
    bool operator==(const FileId& other) const noexcept { return device == other.device && inode == other.inode; }
};

// One module LoadLibraryW handed out. Slots live in a table that is never freed, so a look-up may
// read any handle's slot without a lock: the slot's state says whether the handle is still the
// one it names (the generation) and how many holders keep it mapped (the references).
struct ModuleSlot {
    // generation << 32 | references; the references are 0 exactly when the slot names nothing.
    std::atomic<std::uint64_t> state{0};
    // Written under the loader lock before the slot is published; read only by holders of a reference.
    void* image = nullptr;
    OwnExports exports;
    // The file as Windows names a module: the full path it was loaded by, lexically normalised,
    // whatever name the dynamic linker was given.
    std::string path;
    // The texts later loads find the slot by, so an unload forgets them without a search.
    std::vector<std::string> shortcuts;
    // The file the image was mapped from through a descriptor's name, if it was: the dynamic
    // linker knows the image by that name while the slot holds it.
    FileId file;
    std::uint32_t number = 0;
    std::uint32_t nextFree = 0;
};

// Windows' loader lock: every map and unmap, with the image's constructors and destructors, runs
// under it, so whatever one unload's destructors did is visibly done before a later load of the
// same image. The dynamic linker orders them too, but with a lock that thread checkers cannot see.
// Recursive, since those constructors and destructors may load and free libraries themselves.
// A child of fork gets it free, as glibc resets its own.
class LoaderGuard {
public:
    LoaderGuard() noexcept;
    ~LoaderGuard();
    LoaderGuard(const LoaderGuard&) = delete;
    LoaderGuard& operator=(const LoaderGuard&) = delete;
};

// Without a lock: a reference on the module a handle names, or null for a null, bogus or freed handle.
ModuleSlot* acquire(HMODULE module) noexcept;
// Gives a reference back; the last one unloads.
void release(ModuleSlot* slot) noexcept;
enum class Release { Unknown, Kept, Unloaded, CloseFailed };
// FreeLibrary's half: gives back the reference the handle stands for, if the handle is live.
Release releaseHandle(HMODULE module) noexcept;
HMODULE handleOf(const ModuleSlot* slot) noexcept;

// The rest is called under the loader lock.

// A reference on the module last loaded by exactly this text, while it is still mapped.
ModuleSlot* acquireByPath(const std::string& path) noexcept;
// A reference on the slot that holds this dynamic linker handle, if one is live.
ModuleSlot* acquireByImage(void* image) noexcept;
// Without a reference, the slot that holds this dynamic linker handle if it is live; `unloading`
// says whether the image is being unloaded (its destructors run, or its last reference is gone).
const ModuleSlot* liveSlotOf(const void* image, bool& unloading) noexcept;
// While its destructors run, an image is unmapped when they return, whatever is loaded meanwhile.
bool isBeingUnloaded(const void* image) noexcept;
// Takes over one dynamic linker reference; null when the table is full.
ModuleSlot* publish(void* image, const OwnExports& exports, std::string path, FileId file) noexcept;

// Lets later loads of this text find the slot without opening the file.
void rememberPath(ModuleSlot* slot, const std::string& path) noexcept;

} // namespace kernel32::detail
