# Compiler settings shared by every target the project builds itself.
function(kx_project_warnings target)
    if(MSVC)
        target_compile_options(${target} PRIVATE /W4 /permissive-)
        if(KX_WARNINGS_AS_ERRORS)
            target_compile_options(${target} PRIVATE /WX)
        endif()
    else()
        target_compile_options(${target} PRIVATE
            -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
            -Wnon-virtual-dtor -Wold-style-cast -Woverloaded-virtual -Wcast-align)
        if(KX_WARNINGS_AS_ERRORS)
            target_compile_options(${target} PRIVATE -Werror)
        endif()
    endif()
endfunction()

# Where the stand-ins for the product's modules (platform/) are installed: folders of this
# package's own, so that their generic names (kernel32, fl, foundation) meet nothing else in a
# shared prefix such as /usr/local. Consumers find them through the targets and the .pc file.
set(KX_STAND_IN_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/kxstoragesharedlib)
set(KX_STAND_IN_LIBDIR ${CMAKE_INSTALL_LIBDIR}/kxstoragesharedlib)
if(NOT WIN32)
    # Installed programs and libraries find the project's other libraries beside them, and the
    # stand-ins in their folder: from bin/, from lib/ and from that folder itself.
    set(CMAKE_INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR};$ORIGIN/../${KX_STAND_IN_LIBDIR};$ORIGIN/kxstoragesharedlib;$ORIGIN")
endif()

# A shared library of the project: hidden by default, an export header of its own,
# and an alias in the kx:: namespace so in-tree users spell it as consumers do.
# STAND_IN: one of the stand-ins, installed in their own folders.
#   kx_add_shared_library(target [STAND_IN] EXPORT_HEADER file EXPORT_MACRO name SOURCES source...)
function(kx_add_shared_library target)
    cmake_parse_arguments(ARG "STAND_IN" "EXPORT_HEADER;EXPORT_MACRO" "SOURCES" ${ARGN})
    set(includedir ${CMAKE_INSTALL_INCLUDEDIR})
    set(libdir ${CMAKE_INSTALL_LIBDIR})
    if(ARG_STAND_IN)
        set(includedir ${KX_STAND_IN_INCLUDEDIR})
        set(libdir ${KX_STAND_IN_LIBDIR})
    endif()
    add_library(${target} SHARED ${ARG_SOURCES})
    add_library(kx::${target} ALIAS ${target})
    kx_project_warnings(${target})
    generate_export_header(${target}
        EXPORT_MACRO_NAME ${ARG_EXPORT_MACRO}
        EXPORT_FILE_NAME ${PROJECT_BINARY_DIR}/include/${ARG_EXPORT_HEADER})
    target_include_directories(${target} PUBLIC
        $<BUILD_INTERFACE:${PROJECT_BINARY_DIR}/include>
        $<INSTALL_INTERFACE:${includedir}>)
    set_target_properties(${target} PROPERTIES
        VERSION ${PROJECT_VERSION}
        SOVERSION ${PROJECT_VERSION_MAJOR})
    get_filename_component(export_dir ${ARG_EXPORT_HEADER} DIRECTORY)
    install(FILES ${PROJECT_BINARY_DIR}/include/${ARG_EXPORT_HEADER}
        DESTINATION ${includedir}/${export_dir})
    install(TARGETS ${target} EXPORT kxstoragesharedlibTargets
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        LIBRARY DESTINATION ${libdir}
        ARCHIVE DESTINATION ${libdir})
endfunction()
