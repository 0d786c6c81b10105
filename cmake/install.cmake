# Install rules: the two libraries, the public headers, a CMake package
# (find_package(zarns) gives zarns::zarns) and a pkg-config file.
include(CMakePackageConfigHelpers)

install(TARGETS zarns memmgr EXPORT zarnsTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/zarns DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        FILES_MATCHING PATTERN "*.h")

set(ZARNS_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/zarns)
install(EXPORT zarnsTargets NAMESPACE zarns:: DESTINATION ${ZARNS_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/zarnsConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/zarnsConfig.cmake INSTALL_DESTINATION ${ZARNS_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/zarnsConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/zarnsConfig.cmake ${PROJECT_BINARY_DIR}/zarnsConfigVersion.cmake
        DESTINATION ${ZARNS_CMAKE_DIR})

# The pkg-config file finds the prefix from its own place, so an install
# with `cmake --install --prefix DIR` is found wherever DIR is.
file(RELATIVE_PATH ZARNS_PC_TO_PREFIX ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig
     ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" ZARNS_PC_TO_PREFIX "${ZARNS_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/zarns.pc.in ${PROJECT_BINARY_DIR}/zarns.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/zarns.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
