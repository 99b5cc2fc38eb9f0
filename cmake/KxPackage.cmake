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
