#pragma once

#include <cstddef>
#include <cstdint>

namespace kernel32::detail {

enum class Image { NotElf, Foreign, Truncated, Plausible };

struct ImageFacts {
    Image image = Image::NotElf;
    int machine = 0;
    // For a truncated image: the bytes its headers or segments need.
    std::uint64_t needed = 0;
    // Its run path, needed list, filters or audit entries name $ORIGIN (or the check could not rule that out), which
    // the dynamic linker takes from the name it was given: such an image must be opened by its path.
    bool usesOrigin = false;
};

// Reads exactly length bytes at offset, or fails.
using ReadAt = bool (*)(void* source, void* buffer, std::size_t length, std::uint64_t offset) noexcept;

// The dynamic linker maps segments without checking them against the file's size, and touching a
// page past the end of the file raises SIGBUS, so a truncated image has to be caught beforehand.
// size is the file's size; every read stays inside it, whatever the headers claim.
ImageFacts checkImage(std::uint64_t size, ReadAt read, void* source) noexcept;

// The machine this process runs as, in ELF's numbering (-1 when unknown).
int hostMachine() noexcept;

} // namespace kernel32::detail
