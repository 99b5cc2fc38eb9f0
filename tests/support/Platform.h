#pragma once

// The few places where the system's loader answers a case differently from the POSIX
// stand-in. Tests name each difference through these, so one source serves both.

#include <cstdint>
#include <string>

namespace storage::sharedlib::testkit {

#if defined(_WIN32)
inline constexpr bool onWindows = true;
#else
inline constexpr bool onWindows = false;
#endif

// The code the stand-in gives off Windows, and the one the system gives on Windows. The
// Windows values are those of Wine 8, the only Windows these tests have run on so far.
constexpr int expectedCode(int posix, int windows) { return onWindows ? windows : posix; }

// True in a Windows program that runs under Wine.
bool underWine();

// FormatMessageW's text for `code`, trimmed as the loader trims it. The stand-in adds the
// dynamic linker's reason to it; the system's text is all a Windows message holds.
std::string systemText(std::uint32_t code);

// A name the running program reaches by itself: a look-up through a null module, which
// means the program to the system, would find it.
std::string programSymbol();
bool programFinds(const std::string& name);

// Ends the process with `status` and runs nothing more of it: no exit handlers and, on
// Windows, no library notifications, which would wait for a loader lock a stuck thread holds.
[[noreturn]] void endProcessNow(int status);

// An address inside the C library the program runs with, and that library's file name
// ("libc.so.6", "msvcrt.dll"); null and empty when neither is found.
const void* cLibraryAddress();
std::string cLibraryFileName();

} // namespace storage::sharedlib::testkit
