# What `cmake --install` puts beside the libraries and programs (their own install rules are in
# velmo_library and the folders): the headers a host includes, under include/velmo/ with their
# paths in the tree, a pkg-config file and a CMake package.

set(velmo_host_headers
  platform/com/automation.h platform/com/bstr.h platform/com/classFactory.h platform/com/coCreateInstance.h
  platform/com/connectionPoint.h platform/com/controlRegistration.h platform/com/dispatchTable.h
  platform/com/guid.h platform/com/hresult.h platform/com/inPlaceObject.h platform/com/inprocServer.h
  platform/com/memberText.h platform/com/registryStore.h platform/com/unknown.h platform/com/variant.h
  platform/loop/loop.h
  # The type libraries' interfaces derive from the standard form properties.
  platform/forms/action.h platform/forms/activeForm.h platform/forms/controls.h platform/forms/form.h
  platform/forms/modalResult.h platform/forms/timer.h
  server_control/ZOLVelmoServerLib_TLB.h
  client_control/ZOLVelmoClientLib_TLB.h)
foreach(header IN LISTS velmo_host_headers)
  get_filename_component(folder ${header} DIRECTORY)
  install(FILES ${PROJECT_SOURCE_DIR}/${header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/velmo/${folder})
endforeach()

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
  VERSION 2.0.0.3 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/VelmoConfig.cmake ${PROJECT_BINARY_DIR}/VelmoConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Velmo)
