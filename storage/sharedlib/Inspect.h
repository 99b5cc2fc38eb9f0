#pragma once

// What a library file declares (its machine, exports and imports), read from the file without
// mapping it as an image or running any of its code; safe on hostile files. The form taking
// ErrorCode& writes it on failure (2 when the file is missing, 193 when it is not a well-formed
// PE image, with a message saying what is wrong and where, 30 when it cannot be read); the
// other form throws SharedLibraryException for the same record. Results are plain values.

#include <storage/sharedlib/ErrorCode.h>
#include <storage/sharedlib/Export.h>
#include <storage/sharedlib/Path.h>

#include <cstdint>
#include <string>
#include <vector>

namespace storage::sharedlib {

struct ImageExport {
    std::uint32_t ordinal = 0;
    // Empty when exported by ordinal only.
    std::string name;
    // Zero for a forwarded export.
    std::uint32_t rva = 0;
    // "OTHER.Function" or "OTHER.#12" when the export lives in another DLL; empty otherwise.
    std::string forwarder;
};

struct ImportedFunction {
    // Empty when imported by ordinal.
    std::string name;
    std::uint16_t ordinal = 0;
    std::uint16_t hint = 0;
    bool byOrdinal = false;
};

struct ImageDependency {
    std::string dllName;
    bool delayLoaded = false;
    std::vector<ImportedFunction> functions;
};

struct ImageInfo {
    // IMAGE_FILE_MACHINE_* of the file header; machineName() names it.
    std::uint16_t machine = 0;
    bool is64Bit = false;
    bool isDll = false;
    // In ordinal order; a function exported under several names appears once per name.
    std::vector<ImageExport> exports;
    // The import directory in file order, then the delay-load directory.
    std::vector<ImageDependency> dependencies;
};

// "x86", "x86-64", "ARM64", "ARM", ... or "unknown machine 0x1234".
KXSTORAGESHAREDLIB_API std::string machineName(std::uint16_t machine);

KXSTORAGESHAREDLIB_API ImageInfo inspectImage(const Path& path, ErrorCode& error);
KXSTORAGESHAREDLIB_API ImageInfo inspectImage(const Path& path);

} // namespace storage::sharedlib
