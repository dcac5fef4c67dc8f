# What `cmake --install` puts beside the libraries, programs and headers (their own install
# rules are in velmo_library and the folders): a pkg-config file and a CMake package.

# velmo.pc: a host compiles with its Cflags and links the COM layer and the loop. The prefix is
# found from the file's own place, so that the kit may be installed under any prefix.
file(RELATIVE_PATH VELMO_PC_PREFIX_FROM_FILE "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
set(VELMO_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
set(VELMO_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/velmo.pc.in ${PROJECT_BINARY_DIR}/velmo.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/velmo.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# find_package(Velmo): Velmo::com and Velmo::loop, and the paths of the two control libraries.
include(CMakePackageConfigHelpers)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/VelmoConfig.cmake.in
  ${PROJECT_BINARY_DIR}/VelmoConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Velmo
  PATH_VARS CMAKE_INSTALL_INCLUDEDIR CMAKE_INSTALL_LIBDIR CMAKE_INSTALL_BINDIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/VelmoConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/VelmoConfig.cmake ${PROJECT_BINARY_DIR}/VelmoConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Velmo)
