#include <storage/sharedlib/Inspect.h>

#include "NulScan.h"
#include "Raise.h"
#include "image/FileBytes.h"
#include "image/MachineText.h"
#include "image/PeReader.h"

namespace storage::sharedlib {

namespace {

// The values Windows gives the same conditions.
constexpr int fileNotFound = 2;
constexpr int readFault = 30;
constexpr int badExeFormat = 193;
constexpr int invalidName = 123;

} // namespace

std::string machineName(std::uint16_t machine) { return image::machineText(machine); }

ImageInfo inspectImage(const Path& path, ErrorCode& error) { return inspectImage(path, ImageTables::all, error); }

ImageInfo inspectImage(const Path& path) { return inspectImage(path, ImageTables::all); }

ImageInfo inspectImage(const Path& path, ImageTables tables, ErrorCode& error) {
    if (detail::containsNul(path.text().data(), path.text().size())) {
        // Read only up to the NUL, the name would be another file's.
        error.assign(invalidName, "the path holds a NUL, so it names no file");
        return {};
    }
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
    image::ReadResult result = image::readImage(file, info, image::ReaderLimits(), tables);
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

ImageInfo inspectImage(const Path& path, ImageTables tables) {
    ErrorCode error;
    ImageInfo info = inspectImage(path, tables, error);
    if (error) {
        detail::raiseSharedLibraryException(error, path, nullptr);
    }
    return info;
}

} // namespace storage::sharedlib
