#pragma once

namespace kernel32::detail {

// dlopen and dlclose with the loader lock held by the caller. An exception thrown by an image's
// constructor or destructor cannot be recovered from once it has crossed the dynamic linker: it
// leaves glibc's own lock held and the image half loaded, and every later load would hang. So it
// ends the process at once, naming the library on standard error.
void* openImage(const char* name, const char* path) noexcept;
bool closeImage(void* image, const char* path) noexcept;

} // namespace kernel32::detail
