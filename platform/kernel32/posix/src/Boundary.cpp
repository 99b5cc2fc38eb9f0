#include "Boundary.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace kernel32::detail {
namespace {

void writeAll(const char* text) noexcept {
    std::size_t length = std::strlen(text);
    while (length > 0) {
        ssize_t written = ::write(STDERR_FILENO, text, length);
        if (written <= 0) {
            return;
        }
        text += written;
        length -= static_cast<std::size_t>(written);
    }
}

[[noreturn]] void abortAfterEscape(const char* path, const char* during) noexcept {
    // Nothing that allocates or locks: the dynamic linker's state is broken.
    writeAll("kernel32: an exception escaped ");
    writeAll(during);
    writeAll(" of ");
    writeAll(path);
    writeAll("; the dynamic linker cannot recover from it, so the process ends\n");
    std::abort();
}

// glibc declares dlopen and dlclose noexcept, so a direct call could not even be caught around; these
// pointers tell the compiler the truth: an image's constructor or destructor may throw through them.
using OpenFunction = void* (*)(const char*, int);
using CloseFunction = int (*)(void*);
OpenFunction volatile s_open = dlopen;
CloseFunction volatile s_close = dlclose;

} // namespace

void* openImage(const char* name, const char* path) noexcept {
    try {
        return s_open(name, RTLD_NOW | RTLD_LOCAL);
    } catch (...) {
        abortAfterEscape(path, "a constructor");
    }
}

bool closeImage(void* image, const char* path) noexcept {
    try {
        return s_close(image) == 0;
    } catch (...) {
        abortAfterEscape(path, "a destructor");
    }
}

} // namespace kernel32::detail
