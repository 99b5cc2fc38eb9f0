#pragma once

// The real wintrust; the POSIX build puts a stand-in with the same names here.

#include <crypt32/Crypt32.h>

#include <wintrust.h>

#include <softpub.h>
