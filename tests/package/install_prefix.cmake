# Installs the library (component Development) and the programs beside it (component Runtime:
# among them safesync-explain, the viewer a watched program starts at a freeze) from BUILD_DIR
# into a fresh PREFIX, as the two Debian packages put them into /usr.
#   cmake -DBUILD_DIR=<build folder> -DPREFIX=<folder> -P install_prefix.cmake
file(REMOVE_RECURSE ${PREFIX})
foreach(component IN ITEMS Development Runtime)
  execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
                          --component ${component}
                  COMMAND_ERROR_IS_FATAL ANY)
endforeach()
