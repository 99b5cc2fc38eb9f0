#pragma once

// The PE reader: PE32 and PE32+ headers, the export directory, the import and delay-load import
// directories, and the manifest resource. Every offset, count and size the file states is a claim checked against the
// bytes before use, with arithmetic that cannot overflow; a failed claim ends the read with a text that names it and
// the file offset where it failed.

#include "ImageBytes.h"

#include <storage/sharedlib/Inspect.h>

#include <cstdint>
#include <string>

namespace storage::sharedlib::image {

// Bounds on what a hostile file can make the reader do; a real image stays far below them. Past
// one, the read fails naming it.
struct ReaderLimits {
    std::size_t maxNameLength = std::size_t{64} * 1024;
    // The budget for what the result holds, counted before each piece is made: every entry its own
    // size, and every name its length and one byte for its NUL each time an entry holds it (an
    // export's name and forwarder, a dependency's DLL name, an imported function's name). However the
    // tables share a text or a table (one forwarder under many names, one lookup table under many
    // descriptors), the result, and the time spent making it, stay within it. The largest of Wine's
    // DLLs takes 0.49 MB of it.
    std::uint64_t maxResultBytes = 64ull * 1024 * 1024;
    // Functions, and names, of the export directory.
    std::uint64_t maxExports = 1u << 20;
    std::uint64_t maxImportedFunctions = 1u << 20;
    std::uint64_t maxDependencies = 1u << 16;
};

enum class ReadOutcome { ok, notPe, malformed, readFailed };

struct ReadResult {
    ReadOutcome outcome = ReadOutcome::ok;
    // What failed and where, when the outcome is not ok.
    std::string problem;
};

// The manifest a DLL carries for the loader (resource type RT_MANIFEST, name 2, its first language),
// as its bytes: empty when it has none. A resource directory whose claims fail, or a manifest longer
// than `maxSize`, gives a problem instead, which says nothing of the rest of the image.
struct ManifestRead {
    std::size_t maxSize = std::size_t{64} * 1024;
    std::string text;
    std::string problem;
};

// The headers, then the tables asked for; what is not asked for is not parsed, so its faults are not met.
// With `manifest`, the manifest too, once the image has been read.
ReadResult readImage(ImageBytes& bytes, ImageInfo& info, const ReaderLimits& limits = ReaderLimits(),
                     ImageTables tables = ImageTables::all, ManifestRead* manifest = nullptr);

} // namespace storage::sharedlib::image
