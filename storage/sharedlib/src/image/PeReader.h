#pragma once

// The PE reader: PE32 and PE32+ headers, the export directory, the import and delay-load import
// directories. Every offset, count and size the file states is a claim checked against the bytes
// before use, with arithmetic that cannot overflow; a failed claim ends the read with a text that
// names it and the file offset where it failed.

#include "ImageBytes.h"

#include <storage/sharedlib/Inspect.h>

#include <cstdint>
#include <string>

namespace storage::sharedlib::image {

// Bounds on what a hostile file can make the reader do; a real image stays far below them.
struct ReaderLimits {
    std::size_t maxNameLength = std::size_t{64} * 1024;
    std::uint64_t maxTextBytes = 64ull * 1024 * 1024;
    std::uint64_t maxImportedFunctions = 1u << 20;
    std::uint64_t maxDependencies = 1u << 16;
};

enum class ReadOutcome { ok, notPe, malformed, readFailed };

struct ReadResult {
    ReadOutcome outcome = ReadOutcome::ok;
    // What failed and where, when the outcome is not ok.
    std::string problem;
};

ReadResult readImage(ImageBytes& bytes, ImageInfo& info, const ReaderLimits& limits = ReaderLimits());

} // namespace storage::sharedlib::image
