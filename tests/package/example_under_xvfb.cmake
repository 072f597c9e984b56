# Builds examples/ against the SafeSync package installed in PREFIX, as a user's project would
# (plus -Werror: a warning fails the suite), and runs its window under a private Xvfb, closed by itself while its worker runs. Passes when
# the program printed progress, ran the request the stopping worker made while the close waited
# for it (a close that waits without running requests hangs, and the time-out fails it), said
# that the close waited for the running worker, and exited 0.
#   cmake -DSOURCE=<examples> -DBUILD=<folder> -DPREFIX=<prefix> -DGENERATOR=<generator>
#         -DCXX=<compiler> -DBUILD_TYPE=<type> -P example_under_xvfb.cmake
file(REMOVE_RECURSE ${BUILD})
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${BUILD} -G ${GENERATOR}
                        -DCMAKE_PREFIX_PATH=${PREFIX} -DCMAKE_CXX_COMPILER=${CXX}
                        -DCMAKE_BUILD_TYPE=${BUILD_TYPE} -DCMAKE_CXX_FLAGS=-Werror
                COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD} COMMAND_ERROR_IS_FATAL ANY)

find_program(XVFB_RUN xvfb-run REQUIRED)
find_program(TIMEOUT timeout REQUIRED)
set(close_at 5)
# timeout signals its whole process group, so a hung window takes its X server with it.
execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb
                        ${TIMEOUT} --kill-after=10 90
                        ${XVFB_RUN} -a -s "-screen 0 800x600x24 -nolisten tcp"
                        ${BUILD}/progress_window --close-at-step ${close_at}
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors
                TIMEOUT 120)
message(STATUS "progress_window printed:\n${output}${errors}")
if(NOT status STREQUAL "0")
  message(FATAL_ERROR "progress_window ended with ${status}, not 0 (124: it hung for 90 s)")
endif()
foreach(expected "progress 1/100\n" "progress ${close_at}/100\n" "the worker stopped after step "
                 "closed while the worker ran; the worker has ended\n")
  string(FIND "${output}" "${expected}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "progress_window did not print \"${expected}\"")
  endif()
endforeach()
string(FIND "${output}" "progress 100/100" at)
if(NOT at EQUAL -1)
  message(FATAL_ERROR "the worker ran to its end: the window was not closed while it ran")
endif()
