# The Windows install, and the ZIP CPack makes of it (cpack --preset windows-cross): besides the
# library's own files, the Boost it was built with (headers, import libraries, CMake packages) and
# in bin/ every DLL a program built against it needs at run time, so that the folder is all a
# Windows team takes. Its README.txt names those DLLs, read from bin/ once they are there.

# Boost's CMake package lies in <prefix>/lib/cmake/Boost-<version>: its prefix is three up.
get_filename_component(kx_bundled_boost "${Boost_DIR}/../../.." ABSOLUTE)
install(DIRECTORY ${kx_bundled_boost}/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} MESSAGE_NEVER)
install(DIRECTORY ${kx_bundled_boost}/lib/ DESTINATION ${CMAKE_INSTALL_LIBDIR} MESSAGE_NEVER
    FILES_MATCHING PATTERN "libboost_*" PATTERN "*.cmake")

# Where the DLLs the installed programs and libraries import are looked for: Boost's folder,
# then the compiler's runtime (libstdc++, libgcc_s, winpthread). What none of them holds is
# Windows' own.
set(kx_runtime_dirs ${kx_bundled_boost}/lib ${KX_DEPS_RUNTIME_DIRS})
foreach(kx_runtime_dll libstdc++-6.dll libwinpthread-1.dll)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${kx_runtime_dll}
        OUTPUT_VARIABLE kx_runtime_path OUTPUT_STRIP_TRAILING_WHITESPACE)
    get_filename_component(kx_runtime_path "${kx_runtime_path}" DIRECTORY)
    get_filename_component(kx_runtime_path "${kx_runtime_path}" ABSOLUTE)
    list(APPEND kx_runtime_dirs "${kx_runtime_path}")
endforeach()
list(REMOVE_DUPLICATES kx_runtime_dirs)
set(kx_runtime_dirs_quoted "")
foreach(kx_runtime_dir IN LISTS kx_runtime_dirs)
    string(APPEND kx_runtime_dirs_quoted " \"${kx_runtime_dir}\"")
endforeach()

# Debian's MinGW GCC calls itself 12.0.0 for 12.2; the major version is what a program must match.
string(REGEX MATCH "^[0-9]+" KX_COMPILER_MAJOR "${CMAKE_CXX_COMPILER_VERSION}")
# The list of DLLs is filled in when installing, from what bin/ then holds.
set(KX_DEPLOYED_DLLS "@KX_DEPLOYED_DLLS@")
file(RELATIVE_PATH KX_BOOST_CONFIG_DIR ${kx_bundled_boost} ${Boost_DIR})
configure_file(${CMAKE_CURRENT_LIST_DIR}/windows-package-readme.txt.in ${PROJECT_BINARY_DIR}/windows-package-readme.txt.in
    @ONLY)
install(CODE "
    set(kx_root \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
    set(kx_bin \"\${kx_root}/${CMAKE_INSTALL_BINDIR}\")
    file(GLOB kx_programs \"\${kx_bin}/*.exe\")
    file(GLOB kx_libraries \"\${kx_bin}/*.dll\")
    set(CMAKE_GET_RUNTIME_DEPENDENCIES_PLATFORM windows+pe)
    set(CMAKE_GET_RUNTIME_DEPENDENCIES_TOOL objdump)
    set(CMAKE_GET_RUNTIME_DEPENDENCIES_COMMAND \"${CMAKE_OBJDUMP}\")
    file(GET_RUNTIME_DEPENDENCIES
        EXECUTABLES \${kx_programs}
        LIBRARIES \${kx_libraries}
        DIRECTORIES ${kx_runtime_dirs_quoted}
        RESOLVED_DEPENDENCIES_VAR kx_resolved
        UNRESOLVED_DEPENDENCIES_VAR kx_system)
    foreach(kx_dll IN LISTS kx_resolved)
        get_filename_component(kx_name \"\${kx_dll}\" NAME)
        if(NOT EXISTS \"\${kx_bin}/\${kx_name}\")
            file(INSTALL \"\${kx_dll}\" DESTINATION \"\${kx_bin}\")
        endif()
    endforeach()
    list(SORT kx_system CASE INSENSITIVE)
    list(JOIN kx_system \", \" kx_system)
    message(STATUS \"Left to Windows: \${kx_system}\")

    file(GLOB kx_deployed RELATIVE \"\${kx_bin}\" \"\${kx_bin}/*.dll\")
    list(SORT kx_deployed CASE INSENSITIVE)
    list(JOIN kx_deployed \"\\n    \" KX_DEPLOYED_DLLS)
    configure_file(\"${PROJECT_BINARY_DIR}/windows-package-readme.txt.in\" \"\${kx_root}/README.txt\" @ONLY
        NEWLINE_STYLE WIN32)
    message(STATUS \"Installing: \${kx_root}/README.txt\")")

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_FILE_NAME ${PROJECT_NAME}-${PROJECT_VERSION}-win64)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
set(CPACK_VERBATIM_VARIABLES ON)
include(CPack)
