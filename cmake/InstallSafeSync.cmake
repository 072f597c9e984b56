# Installs the thread layer and TSafeSyncThread as a library for one's own code (component
# Development): the two static libraries, their public headers under include/deadlock-demo/ at
# the paths they have under src/, and the CMake package SafeSync with namespaced targets and a
# version file. Consumers: find_package(SafeSync CONFIG) and link SafeSync::safesync.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(safesync_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/SafeSync)
install(TARGETS platform_threads safesync EXPORT SafeSyncTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development
        FILE_SET HEADERS DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/deadlock-demo
                         COMPONENT Development)
install(EXPORT SafeSyncTargets NAMESPACE SafeSync:: DESTINATION ${safesync_cmake_dir}
        COMPONENT Development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/SafeSyncConfig.cmake.in
                              ${CMAKE_CURRENT_BINARY_DIR}/SafeSyncConfig.cmake
                              INSTALL_DESTINATION ${safesync_cmake_dir})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/SafeSyncConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/SafeSyncConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/SafeSyncConfigVersion.cmake
        DESTINATION ${safesync_cmake_dir} COMPONENT Development)
