include(CMakePackageConfigHelpers)

set(KX_CONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kxstoragesharedlib)

install(EXPORT kxstoragesharedlibTargets
    NAMESPACE kx::
    DESTINATION ${KX_CONFIG_DIR})

configure_package_config_file(cmake/kxstoragesharedlibConfig.cmake.in
    ${PROJECT_BINARY_DIR}/kxstoragesharedlibConfig.cmake
    INSTALL_DESTINATION ${KX_CONFIG_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/kxstoragesharedlibConfigVersion.cmake
    COMPATIBILITY SameMinorVersion)

install(FILES
        ${PROJECT_BINARY_DIR}/kxstoragesharedlibConfig.cmake
        ${PROJECT_BINARY_DIR}/kxstoragesharedlibConfigVersion.cmake
    DESTINATION ${KX_CONFIG_DIR})

if(NOT WIN32)
    file(RELATIVE_PATH KX_PC_TO_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
    configure_file(cmake/kxstoragesharedlib.pc.in ${PROJECT_BINARY_DIR}/kxstoragesharedlib.pc @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/kxstoragesharedlib.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endif()
