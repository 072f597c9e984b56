# Installs the thread layer and TSafeSyncThread as a library for one's own code (component
# Development): the static libraries, their public headers under include/safesync/ (as they are
# in the source tree's include/), and the CMake package SafeSync with namespaced targets and a
# version file, and the pkg-config files safesync.pc and safesync-watch.pc. Consumers:
# find_package(SafeSync CONFIG) and link SafeSync::safesync (the freeze watch: SafeSync::watch;
# with Qt, find_package(SafeSync CONFIG COMPONENTS qt) and SafeSync::qt as well), or
# `pkg-config --cflags --libs safesync` (safesync-watch).
# The freeze watch needs at link time only what SafeSync::safesync needs (the thread library):
# nlohmann_json, with which it writes its JSON, is header-only and used in its sources alone, so
# neither the exported targets nor safesync-watch.pc name it.
# The library folder is chosen in cmake/LibraryDir.cmake, before any package is looked for.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(safesync_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/SafeSync)
set(safesync_targets platform_threads safesync)
if(TARGET safesync_watch)
  # With the watch, the two inner libraries it starts the explanation viewer with (no public
  # header; their names are in namespace safesync).
  list(APPEND safesync_targets safesync_watch explain_launch platform_process)
endif()
install(TARGETS ${safesync_targets} EXPORT SafeSyncTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development
        FILE_SET HEADERS DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
                         COMPONENT Development)
install(EXPORT SafeSyncTargets NAMESPACE SafeSync:: DESTINATION ${safesync_cmake_dir}
        COMPONENT Development)
# The Qt pump, when it was built: an export set of its own, which the package loads only for a
# find_package(SafeSync COMPONENTS qt), so that a consumer without Qt never needs it.
if(TARGET safesync_qt)
  install(TARGETS safesync_qt EXPORT SafeSyncQtTargets
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development
          FILE_SET HEADERS DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
                           COMPONENT Development)
  install(EXPORT SafeSyncQtTargets NAMESPACE SafeSync:: DESTINATION ${safesync_cmake_dir}
          COMPONENT Development)
endif()
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/SafeSyncConfig.cmake.in
                              ${CMAKE_CURRENT_BINARY_DIR}/SafeSyncConfig.cmake
                              INSTALL_DESTINATION ${safesync_cmake_dir})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/SafeSyncConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/SafeSyncConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/SafeSyncConfigVersion.cmake
        DESTINATION ${safesync_cmake_dir} COMPONENT Development)

# safesync.pc, relocatable: its prefix is the path from its own folder back to the install prefix.
set(safesync_pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  message(FATAL_ERROR "safesync.pc is relocatable: give CMAKE_INSTALL_LIBDIR and "
                      "CMAKE_INSTALL_INCLUDEDIR relative to the prefix")
endif()
file(RELATIVE_PATH SAFESYNC_PC_PREFIX_FROM_PCDIR /prefix/${safesync_pc_dir} /prefix)
set(SAFESYNC_PC_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR})
configure_file(${CMAKE_CURRENT_LIST_DIR}/safesync.pc.in ${CMAKE_CURRENT_BINARY_DIR}/safesync.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/safesync.pc DESTINATION ${safesync_pc_dir}
        COMPONENT Development)
if(TARGET safesync_watch)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/safesync-watch.pc.in
                 ${CMAKE_CURRENT_BINARY_DIR}/safesync-watch.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/safesync-watch.pc DESTINATION ${safesync_pc_dir}
          COMPONENT Development)
endif()
