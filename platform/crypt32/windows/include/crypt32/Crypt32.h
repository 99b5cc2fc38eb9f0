#pragma once

// The real crypt32; the POSIX build puts a stand-in with the same names here.

#include <kernel32/Kernel32.h>

#include <wincrypt.h>
