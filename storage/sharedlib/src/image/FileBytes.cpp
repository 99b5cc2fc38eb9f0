#include "FileBytes.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace storage::sharedlib::image {

namespace {

std::string whatIsThere(std::filesystem::file_type type, const std::error_code& error) {
    switch (type) {
    case std::filesystem::file_type::directory:
        return "not a regular file: a directory";
    case std::filesystem::file_type::fifo:
        return "not a regular file: a FIFO";
    case std::filesystem::file_type::socket:
        return "not a regular file: a socket";
    case std::filesystem::file_type::character:
        return "not a regular file: a character device";
    case std::filesystem::file_type::block:
        return "not a regular file: a block device";
    case std::filesystem::file_type::none:
    case std::filesystem::file_type::regular:
        return error.message();
    default:
        return "not a regular file";
    }
}

} // namespace

FileBytes::Opened FileBytes::open(const Path& path, std::string& problem) {
    std::filesystem::path native;
    try {
        native = std::filesystem::path(path.u16string());
    } catch (const std::exception& e) {
        problem = std::string("the path cannot be converted: ") + e.what();
        return Opened::unreadable;
    }
    return open(native, problem);
}

FileBytes::Opened FileBytes::open(const std::filesystem::path& native, std::string& problem) {
    std::error_code error;
    m_size = std::filesystem::file_size(native, error);
    if (error) {
        // Only a failure needs to know what is there instead.
        std::error_code ignored;
        const std::filesystem::file_type type = std::filesystem::status(native, ignored).type();
        if (type == std::filesystem::file_type::not_found) {
            problem = "no such file";
            return Opened::missing;
        }
        problem = error == std::errc::too_many_symbolic_link_levels ? std::string("a loop of symbolic links")
                                                                    : whatIsThere(type, error);
        return Opened::unreadable;
    }
    // Unbuffered: each read lands in one of the buffers below, with no copy through the stream's own.
    m_file.rdbuf()->pubsetbuf(nullptr, 0);
    m_file.open(native, std::ios::binary);
    if (!m_file) {
        problem = "the file cannot be opened for reading";
        return Opened::unreadable;
    }
    return Opened::ok;
}

std::size_t FileBytes::view(std::uint64_t offset, std::size_t wanted, const std::uint8_t*& bytes) {
    Buffer* chosen = nullptr;
    for (Buffer& buffer : m_buffers) {
        // A hit holds the whole range, or all of it up to the end of the file.
        if (buffer.length > 0 && offset >= buffer.offset && offset - buffer.offset < buffer.length &&
            (offset - buffer.offset + wanted <= buffer.length || buffer.offset + buffer.length == m_size)) {
            chosen = &buffer;
            break;
        }
    }
    if (chosen == nullptr) {
        chosen = &m_buffers[0];
        for (Buffer& buffer : m_buffers) {
            if (buffer.lastUse < chosen->lastUse) {
                chosen = &buffer;
            }
        }
        if (!chosen->bytes) {
            // Not value-initialised: every byte handed out is read first.
            chosen->bytes.reset(new std::uint8_t[bufferSize]);
        }
        const std::uint64_t length = std::min<std::uint64_t>(bufferSize, m_size - offset);
        m_file.clear();
        m_file.seekg(static_cast<std::streamoff>(offset));
        m_file.read(reinterpret_cast<char*>(chosen->bytes.get()), static_cast<std::streamsize>(length));
        m_read += static_cast<std::uint64_t>(std::max<std::streamsize>(m_file.gcount(), 0));
        if (!m_file || static_cast<std::uint64_t>(m_file.gcount()) != length) {
            chosen->length = 0;
            return 0;
        }
        chosen->offset = offset;
        chosen->length = static_cast<std::size_t>(length);
    }
    chosen->lastUse = ++m_uses;
    const auto at = static_cast<std::size_t>(offset - chosen->offset);
    bytes = chosen->bytes.get() + at;
    return std::min(wanted, chosen->length - at);
}

} // namespace storage::sharedlib::image
