# Installs the thread layer and TSafeSyncThread as a library for one's own code (component
# Development): the two static libraries, their public headers under include/deadlock-demo/ at
# the paths they have under src/, and the CMake package SafeSync with namespaced targets and a
# version file. Consumers: find_package(SafeSync CONFIG) and link SafeSync::safesync; with Qt,
# find_package(SafeSync CONFIG COMPONENTS qt) and SafeSync::qt as well.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(safesync_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/SafeSync)
install(TARGETS platform_threads safesync EXPORT SafeSyncTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development
        FILE_SET HEADERS DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/deadlock-demo
                         COMPONENT Development)
install(EXPORT SafeSyncTargets NAMESPACE SafeSync:: DESTINATION ${safesync_cmake_dir}
        COMPONENT Development)
# The Qt pump, when it was built: an export set of its own, which the package loads only for a
# find_package(SafeSync COMPONENTS qt), so that a consumer without Qt never needs it.
if(TARGET safesync_qt)
  install(TARGETS safesync_qt EXPORT SafeSyncQtTargets
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development
          FILE_SET HEADERS DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/deadlock-demo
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
