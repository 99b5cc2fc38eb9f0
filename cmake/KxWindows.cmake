# Windows builds: the _WIN32_WINNT the project and its Boost agree on, and, when cross
# building, the Wine runner that ctest and scripts/windows/run start programs with.

# build-deps records how its Boost was built; that _WIN32_WINNT selects Boost.Log's ABI
# namespace (v2_mt_nt62 for Windows 8 and later, v2_mt_nt6 below), so the project must
# compile with the same value or Boost.Log will not link.
# A build configured against other prefixes (build-deps makes a new one when its recipe changes)
# keeps their packages' folders in its cache, and would mix two Boosts: forget those folders.
if(KX_DEPS_PREFIX)
    get_cmake_property(kx_cached CACHE_VARIABLES)
    foreach(kx_variable IN LISTS kx_cached)
        if(NOT kx_variable MATCHES "^(Boost|boost_[a-z_]+|GTest)_DIR$")
            continue()
        endif()
        set(kx_current FALSE)
        foreach(kx_prefix IN LISTS KX_DEPS_PREFIX)
            string(FIND "${${kx_variable}}" "${kx_prefix}/" kx_at)
            if(kx_at EQUAL 0)
                set(kx_current TRUE)
            endif()
        endforeach()
        if(NOT kx_current)
            unset(${kx_variable} CACHE)
        endif()
    endforeach()
endif()

set(KX_DEPS_RUNTIME_DIRS "")
set(KX_DEPS_WIN32_WINNT "")
set(kx_boost_prefix "")
foreach(kx_prefix IN LISTS KX_DEPS_PREFIX)
    if(EXISTS "${kx_prefix}/kx-deps.cmake")
        include("${kx_prefix}/kx-deps.cmake")
        set(kx_boost_prefix "${kx_prefix}")
    endif()
endforeach()
if(CMAKE_CROSSCOMPILING AND NOT kx_boost_prefix)
    message(WARNING "No Boost built by scripts/windows/build-deps in KX_DEPS_PREFIX='${KX_DEPS_PREFIX}': run "
                    "scripts/windows/test, or configure with -DKX_DEPS_PREFIX=\"$(scripts/windows/build-deps --print-prefix)\".")
endif()

# Asked for with -D, else in the environment (as build-deps reads it), else Boost's own.
set(kx_winnt_default 0x0A00)
if(NOT "$ENV{KX_WIN32_WINNT}" STREQUAL "")
    set(kx_winnt_default $ENV{KX_WIN32_WINNT})
elseif(KX_DEPS_WIN32_WINNT)
    set(kx_winnt_default ${KX_DEPS_WIN32_WINNT})
endif()
set(KX_WIN32_WINNT ${kx_winnt_default} CACHE STRING "_WIN32_WINNT the project and its Boost are built for")
if(KX_DEPS_WIN32_WINNT)
    math(EXPR kx_want "${KX_WIN32_WINNT}")
    math(EXPR kx_have "${KX_DEPS_WIN32_WINNT}")
    if(NOT kx_want EQUAL kx_have)
        message(FATAL_ERROR "KX_WIN32_WINNT=${KX_WIN32_WINNT}, but the Boost in ${kx_boost_prefix} was built for "
                            "${KX_DEPS_WIN32_WINNT}: Boost.Log would not link. Build a matching one with "
                            "'KX_WIN32_WINNT=${KX_WIN32_WINNT} scripts/windows/build-deps' and configure again.")
    endif()
endif()
add_compile_definitions(_WIN32_WINNT=${KX_WIN32_WINNT} WINVER=${KX_WIN32_WINNT})

if(NOT CMAKE_CROSSCOMPILING)
    return()
endif()

# Programs and DLLs in one folder, as Windows looks for a program's DLLs beside it first.
if(NOT CMAKE_RUNTIME_OUTPUT_DIRECTORY)
    set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
endif()

# One runner for ctest, scripts/windows/run and scripts/windows/wine-env. A program's own
# folder is searched first, so DLLs built next to the tests need no entry on its path; the
# library's folder is not on it either, since tests of the search order plant copies in the
# program's folder and PATH apart (scripts/windows/run adds it for programs built elsewhere).
set(KX_WINE_RUNNER /usr/lib/wine/wine64 CACHE FILEPATH "Wine loader that runs the cross-built programs")
set(KX_WINE_SERVER /usr/lib/wine/wineserver CACHE FILEPATH "Wine server for the runner's own prefix")
list(JOIN KX_DEPS_RUNTIME_DIRS ";" KX_WINE_PATH)
configure_file(${CMAKE_CURRENT_LIST_DIR}/wine-run.sh.in ${PROJECT_BINARY_DIR}/wine-run @ONLY
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_BINARY_DIR}/wine-run)
