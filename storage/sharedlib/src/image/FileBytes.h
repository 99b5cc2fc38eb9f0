#pragma once

// A file read through a few small buffers: the reader walks several tables side by side (addresses,
// names, ordinals, the names' text), each through a buffer of its own, and never holds more than
// the buffers, whatever the file's size.

#include "ImageBytes.h"

#include <storage/sharedlib/Path.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace storage::sharedlib::image {

class FileBytes final : public ImageBytes {
public:
    enum class Opened { ok, missing, unreadable };

    // `problem` says why when the result is not ok: for a path that names no regular file, what it
    // names instead ("not a regular file: a directory", "a loop of symbolic links").
    Opened open(const Path& path, std::string& problem);
    // The same for a name as the system gives it, which off Windows need not be UTF-8.
    Opened open(const std::filesystem::path& native, std::string& problem);

    std::uint64_t size() const noexcept override { return m_size; }
    // What the reads so far have taken from the file.
    std::uint64_t bytesRead() const noexcept { return m_read; }
    std::size_t view(std::uint64_t offset, std::size_t wanted, const std::uint8_t*& bytes) override;

private:
    static constexpr std::size_t bufferSize = std::size_t{16} * 1024;
    static constexpr std::size_t bufferCount = 6;

    struct Buffer {
        std::unique_ptr<std::uint8_t[]> bytes;
        std::uint64_t offset = 0;
        std::size_t length = 0;
        std::uint64_t lastUse = 0;
    };

    std::ifstream m_file;
    std::uint64_t m_size = 0;
    Buffer m_buffers[bufferCount];
    std::uint64_t m_uses = 0;
    std::uint64_t m_read = 0;
};

} // namespace storage::sharedlib::image
