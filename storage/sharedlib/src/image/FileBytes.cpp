#include "FileBytes.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace storage::sharedlib::image {

FileBytes::Opened FileBytes::open(const Path& path, std::string& problem) {
    std::filesystem::path native;
    try {
        native = std::filesystem::path(path.u16string());
    } catch (const std::exception& e) {
        problem = std::string("the path cannot be converted: ") + e.what();
        return Opened::unreadable;
    }
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(native, error);
    if (status.type() == std::filesystem::file_type::not_found) {
        problem = "no such file";
        return Opened::missing;
    }
    if (error) {
        problem = error.message();
        return Opened::unreadable;
    }
    if (status.type() != std::filesystem::file_type::regular) {
        problem = "not a regular file";
        return Opened::unreadable;
    }
    m_size = std::filesystem::file_size(native, error);
    if (error) {
        problem = error.message();
        return Opened::unreadable;
    }
    m_file.open(native, std::ios::binary);
    if (!m_file) {
        problem = "the file cannot be opened for reading";
        return Opened::unreadable;
    }
    m_buffer = std::make_unique<std::uint8_t[]>(bufferSize);
    return Opened::ok;
}

std::size_t FileBytes::view(std::uint64_t offset, std::size_t wanted, const std::uint8_t*& bytes) {
    const bool inBuffer = offset >= m_bufferOffset && offset - m_bufferOffset < m_bufferLength;
    if (!inBuffer || (offset - m_bufferOffset + wanted > m_bufferLength && m_bufferOffset + m_bufferLength < m_size)) {
        const std::uint64_t length = std::min<std::uint64_t>(bufferSize, m_size - offset);
        m_file.clear();
        m_file.seekg(static_cast<std::streamoff>(offset));
        m_file.read(reinterpret_cast<char*>(m_buffer.get()), static_cast<std::streamsize>(length));
        if (!m_file || static_cast<std::uint64_t>(m_file.gcount()) != length) {
            m_bufferLength = 0;
            return 0;
        }
        m_bufferOffset = offset;
        m_bufferLength = static_cast<std::size_t>(length);
    }
    const std::size_t at = static_cast<std::size_t>(offset - m_bufferOffset);
    bytes = m_buffer.get() + at;
    return std::min(wanted, m_bufferLength - at);
}

} // namespace storage::sharedlib::image
