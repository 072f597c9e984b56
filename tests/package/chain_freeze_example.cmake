# Builds examples/ against the SafeSync package installed in PREFIX, as a user's project would,
# and runs chain_freeze, the window that freezes on purpose, on a private Xvfb until it has
# explained its freeze, then ends it with "End the frozen program" in the explanation window that
# it opened: the safesync-explain installed in PREFIX/bin (chain_freeze_under_xvfb.py says what
# passes). It is built with -Werror (a warning fails the suite) and FLAGS, if given: a
# sanitizer's, for a package built with one.
#   cmake -DSOURCE=<examples> -DBUILD=<folder> -DPREFIX=<prefix> -DGENERATOR=<generator>
#         -DCXX=<compiler> -DBUILD_TYPE=<type> [-DFLAGS=<flags>] -DPYTHON=<python3>
#         -DDRIVER=<the .py> -P chain_freeze_example.cmake
file(REMOVE_RECURSE ${BUILD})
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${BUILD} -G ${GENERATOR}
                        -DCMAKE_PREFIX_PATH=${PREFIX} -DCMAKE_CXX_COMPILER=${CXX}
                        -DCMAKE_BUILD_TYPE=${BUILD_TYPE} "-DCMAKE_CXX_FLAGS=-Werror ${FLAGS}"
                COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD} --target chain_freeze
                COMMAND_ERROR_IS_FATAL ANY)
find_program(XVFB Xvfb REQUIRED)  # the driver starts its own, tied to its life
find_program(XDOTOOL xdotool REQUIRED)  # presses "End" in the viewer, as a person would
if(NOT EXISTS ${PREFIX}/bin/safesync-explain)
  message(FATAL_ERROR "no viewer installed in ${PREFIX}/bin: the programs were not installed")
endif()
execute_process(COMMAND ${PYTHON} -B ${DRIVER} ${BUILD}/chain_freeze ${BUILD}/chain-trace.json
                        ${PREFIX}/bin/safesync-explain
                RESULT_VARIABLE status TIMEOUT 240)
if(NOT status STREQUAL "0")
  message(FATAL_ERROR "chain_freeze did not freeze, explain itself and end from its viewer as it should (${status})")
endif()
