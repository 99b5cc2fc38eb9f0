# Cross build for 64-bit Windows with Debian's MinGW-w64 (posix thread model). Programs
# run under Wine through the runner cmake/KxWindows.cmake generates.
#
# The dependencies (Boost, GoogleTest, built by scripts/windows/build-deps) are searched
# under KX_DEPS_PREFIX, a ';' list: the cache variable, which scripts/windows/test sets
# at the first configure, or else the environment variable of the same name. A program of
# one's own built against the library's Windows package (or install tree) names that folder
# in CMAKE_PREFIX_PATH.
#
# Everything uses the shared GCC runtime, as the Boost DLLs do: linked statically, each
# DLL would have its own libstdc++, and objects such as std::clog or std::locale handed
# to Boost.Log would cross copies.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

if(NOT KX_DEPS_PREFIX AND NOT "$ENV{KX_DEPS_PREFIX}" STREQUAL "")
    string(REPLACE ":" ";" KX_DEPS_PREFIX "$ENV{KX_DEPS_PREFIX}")
    set(KX_DEPS_PREFIX "${KX_DEPS_PREFIX}" CACHE STRING "Prefixes of the Windows dependencies built by build-deps" FORCE)
endif()
# try_compile projects read this file again: hand them the same prefixes.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KX_DEPS_PREFIX)

# Packages are searched only under these roots. CMAKE_PREFIX_PATH's entries are roots too, so
# that a consumer finds the library's Windows package or install tree through them, as CMake's
# own variable says, rather than below the compiler's folder.
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${KX_DEPS_PREFIX} ${CMAKE_PREFIX_PATH})
list(APPEND CMAKE_PREFIX_PATH ${KX_DEPS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
