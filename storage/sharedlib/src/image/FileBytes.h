#pragma once

// A file read through one bounded buffer: the reader's tables are small and close together, so a
// few reads cover them, and no more than the buffer is ever held, whatever the file's size.

#include "ImageBytes.h"

#include <storage/sharedlib/Path.h>

#include <fstream>
#include <memory>
#include <string>

namespace storage::sharedlib::image {

class FileBytes final : public ImageBytes {
public:
    enum class Opened { ok, missing, unreadable };

    // `problem` says why when the result is not ok.
    Opened open(const Path& path, std::string& problem);

    std::uint64_t size() const noexcept override { return m_size; }
    std::size_t view(std::uint64_t offset, std::size_t wanted, const std::uint8_t*& bytes) override;

private:
    static constexpr std::size_t bufferSize = std::size_t{256} * 1024;

    std::ifstream m_file;
    std::uint64_t m_size = 0;
    std::unique_ptr<std::uint8_t[]> m_buffer;
    std::uint64_t m_bufferOffset = 0;
    std::size_t m_bufferLength = 0;
};

} // namespace storage::sharedlib::image
