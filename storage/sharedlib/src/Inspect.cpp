#include <storage/sharedlib/Inspect.h>

#include "Raise.h"
#include "image/FileBytes.h"
#include "image/PeReader.h"

#include <cinttypes>
#include <cstdio>

namespace storage::sharedlib {

namespace {

// The values Windows gives the same conditions.
constexpr int fileNotFound = 2;
constexpr int readFault = 30;
constexpr int badExeFormat = 193;

} // namespace

std::string machineName(std::uint16_t machine) {
    switch (machine) {
    case 0x014c:
        return "x86";
    case 0x8664:
        return "x86-64";
    case 0xaa64:
        return "ARM64";
    case 0xa641:
        return "ARM64EC";
    case 0xa64e:
        return "ARM64X";
    case 0x01c0:
        return "ARM";
    case 0x01c4:
        return "ARM Thumb-2";
    case 0x0200:
        return "IA-64";
    case 0x5032:
        return "RISC-V 32";
    case 0x5064:
        return "RISC-V 64";
    case 0x6264:
        return "LoongArch 64";
    default:
        break;
    }
    char text[32];
    std::snprintf(text, sizeof text, "unknown machine 0x%04" PRIx16, machine);
    return text;
}

ImageInfo inspectImage(const Path& path, ErrorCode& error) {
    image::FileBytes file;
    std::string problem;
    switch (file.open(path, problem)) {
    case image::FileBytes::Opened::missing:
        error.assign(fileNotFound, "cannot open the file: " + problem);
        return {};
    case image::FileBytes::Opened::unreadable:
        error.assign(readFault, "cannot open the file: " + problem);
        return {};
    case image::FileBytes::Opened::ok:
        break;
    }
    ImageInfo info;
    image::ReadResult result = image::readImage(file, info);
    switch (result.outcome) {
    case image::ReadOutcome::ok:
        return info;
    case image::ReadOutcome::readFailed:
        error.assign(readFault, std::move(result.problem));
        return {};
    case image::ReadOutcome::notPe:
    case image::ReadOutcome::malformed:
        break;
    }
    error.assign(badExeFormat, std::move(result.problem));
    return {};
}

ImageInfo inspectImage(const Path& path) {
    ErrorCode error;
    ImageInfo info = inspectImage(path, error);
    if (error) {
        detail::raiseSharedLibraryException(error, path, nullptr);
    }
    return info;
}

} // namespace storage::sharedlib
