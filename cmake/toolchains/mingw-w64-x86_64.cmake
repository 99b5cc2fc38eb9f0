# Cross build for 64-bit Windows with Debian's MinGW-w64 (posix thread model);
# programs built with it run under Wine through CMAKE_CROSSCOMPILING_EMULATOR.
#
# Dependencies (Boost, GoogleTest) come from scripts/windows/build-deps. Their
# prefixes are taken, in order, from the cache variable KX_DEPS_PREFIX, the
# environment variable of the same name (a ';' or ':' separated list), or are
# asked from build-deps itself, which knows its cache layout.
#
# Run-time choice: everything uses the shared GCC runtime (libstdc++-6.dll,
# libgcc_s_seh-1.dll, libwinpthread-1.dll), as the Boost DLLs do. Linking the
# runtime statically would give each DLL its own libstdc++, and objects such
# as std::clog or std::locale handed to Boost.Log would then cross copies.
# build-deps copies those runtime DLLs next to the Boost DLLs, and the
# emulator below puts that folder on WINEPATH, so tests run with no setup.
# A deployed program needs the same DLLs beside it.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(KX_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KX_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KX_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KX_MINGW_TRIPLE}-windres)

set(KX_WINE_RUNNER /usr/lib/wine/wine64 CACHE FILEPATH "Wine loader that runs the cross-built programs")
set(KX_WINE_SERVER /usr/lib/wine/wineserver CACHE FILEPATH "Wine server for the runner's own prefix")

# try_compile projects read this file again: hand them the same settings.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KX_DEPS_PREFIX KX_WIN32_WINNT KX_WINE_RUNNER KX_WINE_SERVER)

# The _WIN32_WINNT asked for: -D, then the environment; else what Boost used.
set(_kx_winnt "${KX_WIN32_WINNT}")
if(NOT _kx_winnt AND DEFINED ENV{KX_WIN32_WINNT})
    set(_kx_winnt "$ENV{KX_WIN32_WINNT}")
endif()

if(NOT KX_DEPS_PREFIX)
    if(DEFINED ENV{KX_DEPS_PREFIX} AND NOT "$ENV{KX_DEPS_PREFIX}" STREQUAL "")
        string(REPLACE ":" ";" _kx_prefix "$ENV{KX_DEPS_PREFIX}")
    else()
        set(_kx_env "")
        if(_kx_winnt)
            set(_kx_env "KX_WIN32_WINNT=${_kx_winnt}")
        endif()
        execute_process(
            COMMAND ${CMAKE_COMMAND} -E env ${_kx_env}
                    bash "${CMAKE_CURRENT_LIST_DIR}/../../scripts/windows/build-deps" --print-prefix
            OUTPUT_VARIABLE _kx_prefix
            OUTPUT_STRIP_TRAILING_WHITESPACE
            RESULT_VARIABLE _kx_rc)
        if(NOT _kx_rc EQUAL 0)
            set(_kx_prefix "")
        endif()
    endif()
    set(KX_DEPS_PREFIX "${_kx_prefix}" CACHE STRING "Prefixes of the Windows dependencies built by build-deps" FORCE)
endif()

# build-deps records how Boost was built; its _WIN32_WINNT selects Boost.Log's
# ABI namespace (v2_mt_nt62 for Windows 8 and later, v2_mt_nt6 below), so the
# project must compile with the same value or Boost.Log will not link.
set(KX_DEPS_RUNTIME_DIRS "")
set(KX_DEPS_WIN32_WINNT "")
set(_kx_boost "")
foreach(_kx_p IN LISTS KX_DEPS_PREFIX)
    if(EXISTS "${_kx_p}/kx-deps.cmake")
        include("${_kx_p}/kx-deps.cmake")
        set(_kx_boost "${_kx_p}")
    endif()
endforeach()
get_property(_kx_in_try GLOBAL PROPERTY IN_TRY_COMPILE)
get_property(_kx_warned GLOBAL PROPERTY KX_DEPS_WARNED)
if(NOT _kx_boost AND NOT _kx_in_try AND NOT _kx_warned)
    set_property(GLOBAL PROPERTY KX_DEPS_WARNED TRUE)
    message(WARNING "No Boost built by scripts/windows/build-deps in KX_DEPS_PREFIX='${KX_DEPS_PREFIX}'; "
                    "run it first (find_package(Boost) will fail).")
endif()
if(NOT _kx_winnt)
    set(_kx_winnt "${KX_DEPS_WIN32_WINNT}")
endif()
if(NOT _kx_winnt)
    set(_kx_winnt 0x0A00)
endif()
set(KX_WIN32_WINNT "${_kx_winnt}" CACHE STRING "_WIN32_WINNT the project and its Boost are built for")
set(_kx_want 0)
set(_kx_have 0)
if(KX_DEPS_WIN32_WINNT)
    math(EXPR _kx_want "${KX_WIN32_WINNT}")
    math(EXPR _kx_have "${KX_DEPS_WIN32_WINNT}")
endif()
if(NOT _kx_want EQUAL _kx_have)
    message(FATAL_ERROR "KX_WIN32_WINNT=${KX_WIN32_WINNT}, but the Boost in ${_kx_boost} was built for "
                        "${KX_DEPS_WIN32_WINNT}: Boost.Log would not link. Build a matching one with "
                        "'KX_WIN32_WINNT=${KX_WIN32_WINNT} scripts/windows/build-deps' and drop KX_DEPS_PREFIX.")
endif()
add_compile_definitions(_WIN32_WINNT=${KX_WIN32_WINNT} WINVER=${KX_WIN32_WINNT})

set(CMAKE_FIND_ROOT_PATH /usr/${KX_MINGW_TRIPLE} ${KX_DEPS_PREFIX})
list(APPEND CMAKE_PREFIX_PATH ${KX_DEPS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The emulator is a small generated script rather than a CMake list: WINEPATH
# is ';' separated, which a list cannot carry. A program's own folder is
# searched first, so DLLs built next to the tests need no entry here.
if(NOT _kx_in_try)
    set(_kx_wine_dirs "${KX_DEPS_RUNTIME_DIRS}")
    list(JOIN _kx_wine_dirs ";" _kx_wine_path)
    set(_kx_run "${CMAKE_BINARY_DIR}/kx-wine-run")
    set(_kx_script "#!/bin/sh
# Generated by mingw-w64-x86_64.cmake: runs a Windows program under Wine.
WINEPATH=\"${_kx_wine_path}\${WINEPATH:+;\$WINEPATH}\"
: \"\${WINEDEBUG:=-all,err+module}\"
# No Mono or Gecko installers when the prefix boots: the programs are native.
: \"\${WINEDLLOVERRIDES:=mscoree,mshtml=}\"
# Wine's automatic debugger makes a crash exit with status 0.
case \"\${KX_WINE_BACKTRACE:-0}:\${WINEDLLOVERRIDES:-}\" in
    1:*|*winedbg.exe=d*) ;;
    *) WINEDLLOVERRIDES=\"\${WINEDLLOVERRIDES:+\$WINEDLLOVERRIDES;}winedbg.exe=d\" ;;
esac
export WINEPATH WINEDEBUG WINEDLLOVERRIDES
unset DISPLAY WAYLAND_DISPLAY
# Wine names files in the locale's character set: under C, no name outside ASCII can exist.
case \"\$(locale charmap 2>/dev/null)\" in
    UTF-8) ;;
    *) LC_ALL=C.UTF-8; export LC_ALL ;;
esac
# Without a prefix from scripts/windows/wine-env: one beside the build, booted once, and a
# server detached from the caller's pipes (ctest waits for whatever holds them) and from
# the lock, which leaves by itself a minute after the last program.
if [ -z \"\${WINEPREFIX:-}\" ]; then
    WINEPREFIX=\"${CMAKE_BINARY_DIR}/wineprefix\"
    WINEARCH=win64
    export WINEPREFIX WINEARCH
    mkdir -p \"\$WINEPREFIX\"
    (
        flock 9
        setsid \"${KX_WINE_SERVER}\" -p60 </dev/null >/dev/null 2>&1 9>&-
        if [ ! -f \"\$WINEPREFIX/.kx-booted\" ]; then
            setsid -w \"${KX_WINE_RUNNER}\" wineboot --init </dev/null >/dev/null 2>&1 9>&- &&
                : >\"\$WINEPREFIX/.kx-booted\"
        fi
    ) 9>\"${CMAKE_BINARY_DIR}/wineprefix.lock\"
fi
exec \"${KX_WINE_RUNNER}\" \"\$@\"
")
    set(_kx_old "")
    if(EXISTS "${_kx_run}")
        file(READ "${_kx_run}" _kx_old)
    endif()
    if(NOT _kx_old STREQUAL _kx_script)
        file(WRITE "${_kx_run}" "${_kx_script}")
        file(CHMOD "${_kx_run}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
             GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    endif()
    set(CMAKE_CROSSCOMPILING_EMULATOR "${_kx_run}")
else()
    set(CMAKE_CROSSCOMPILING_EMULATOR "${KX_WINE_RUNNER}")
endif()
