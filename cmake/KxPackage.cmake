include(CMakePackageConfigHelpers)

set(KX_CONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kxstoragesharedlib)

install(EXPORT kxstoragesharedlibTargets
    NAMESPACE kx::
    DESTINATION ${KX_CONFIG_DIR})

# The Windows install carries the Boost it was built with (KxWindowsPackage.cmake).
set(KX_BUNDLES_BOOST FALSE)
if(WIN32)
    set(KX_BUNDLES_BOOST TRUE)
endif()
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
    # The prefix is written when installing (cmake --install --prefix may change it), so the
    # flags carry plain paths; a tree moved afterwards takes pkg-config --define-prefix.
    set(KX_INSTALL_PREFIX "@KX_INSTALL_PREFIX@")
    configure_file(cmake/kxstoragesharedlib.pc.in ${PROJECT_BINARY_DIR}/kxstoragesharedlib.pc.in @ONLY)
    set(KX_PC_FILE ${PROJECT_BINARY_DIR}/pc-install/kxstoragesharedlib.pc)
    install(CODE "
        set(KX_INSTALL_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
        configure_file(\"${PROJECT_BINARY_DIR}/kxstoragesharedlib.pc.in\" \"${KX_PC_FILE}\" @ONLY)")
    install(FILES ${KX_PC_FILE} DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endif()

if(WIN32)
    include(cmake/KxWindowsPackage.cmake)
endif()
