#include "Output.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <streambuf>

namespace probe {

namespace {

// Sits in front of a standard stream's own buffer and notes why its first write failed.
class WatchedBuffer final : public std::streambuf {
public:
    WatchedBuffer(std::streambuf* inner, std::FILE* file) : m_inner(inner), m_file(file) {}

    bool readerGone() const { return m_readerGone; }

protected:
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) {
            return traits_type::not_eof(c);
        }
        const int_type written = m_inner->sputc(traits_type::to_char_type(c));
        if (traits_type::eq_int_type(written, traits_type::eof())) {
            noteFailure();
        }
        return written;
    }

    std::streamsize xsputn(const char* text, std::streamsize size) override {
        const std::streamsize written = m_inner->sputn(text, size);
        if (written != size) {
            noteFailure();
        }
        return written;
    }

    int sync() override {
        const int result = m_inner->pubsync();
        if (result != 0) {
            noteFailure();
        }
        return result;
    }

private:
    // With SIGPIPE ignored, Linux says EPIPE. Windows' C library has no errno for the system's
    // "the pipe is being closed" and says EINVAL, which a write into a pipe gives for nothing else.
    void noteFailure() {
        if (m_failed) {
            return;
        }
        const int error = errno;
        m_failed = true;
        struct stat info {};
        const bool intoPipe = fstat(fileno(m_file), &info) == 0 && S_ISFIFO(info.st_mode);
        m_readerGone = error == EPIPE || (error == EINVAL && intoPipe);
    }

    std::streambuf* m_inner;
    std::FILE* m_file;
    bool m_failed = false;
    bool m_readerGone = false;
};

struct Watched {
    std::ostream& stream;
    std::FILE* file;
    const char* name;
    WatchedBuffer* buffer = nullptr;
};

// Never destroyed: a record may still be written while static objects go away.
std::array<Watched, 3>& watched() {
    static auto* streams = new std::array<Watched, 3>{{{std::cout, stdout, "standard output"},
                                                       {std::clog, stderr, "standard error"},
                                                       {std::cerr, stderr, "standard error"}}};
    return *streams;
}

} // namespace

void watchOutput() {
    for (Watched& entry : watched()) {
        if (entry.buffer == nullptr) {
            entry.buffer = new WatchedBuffer(entry.stream.rdbuf(), entry.file);
            entry.stream.rdbuf(entry.buffer);
        }
    }
}

OutputCheck flushOutput() {
    OutputCheck check;
    for (const Watched& entry : watched()) {
        const bool written = static_cast<bool>(entry.stream.flush());
        if (entry.buffer != nullptr && entry.buffer->readerGone()) {
            check.fate = OutputFate::readerGone;
        } else if (!written && check.fate == OutputFate::whole) {
            check.fate = OutputFate::lost;
            check.lostStream = entry.name;
        }
    }
    return check;
}

} // namespace probe
