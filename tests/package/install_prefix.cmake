# Installs the library (component Development) from BUILD_DIR into a fresh PREFIX.
#   cmake -DBUILD_DIR=<build folder> -DPREFIX=<folder> -P install_prefix.cmake
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
                        --component Development
                COMMAND_ERROR_IS_FATAL ANY)
