# A build that a user or a packager starts warns but never stops on a warning: the source tree
# configured the way the plain command does it (a build type and nothing else) compiles every
# file of ours with the warnings on and none with -Werror, which only the presets and CI add.
#   cmake -DSOURCE=<tree> -DBUILD=<fresh folder> -DGENERATOR=<generator> -DCXX=<compiler>
#         -P plain_build_warns_only.cmake
file(REMOVE_RECURSE ${BUILD})
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${BUILD} -G ${GENERATOR}
                        -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=${CXX}
                RESULT_VARIABLE configured OUTPUT_FILE ${BUILD}-configure.log
                ERROR_FILE ${BUILD}-configure.log)
if(NOT configured EQUAL 0)
  message(FATAL_ERROR "the plain configuration failed (${configured}); see ${BUILD}-configure.log")
endif()

file(STRINGS ${BUILD}/compile_commands.json commands REGEX "\"command\": ")
list(LENGTH commands total)
set(strict 0)
set(silent 0)
foreach(command IN LISTS commands)
  if(command MATCHES "-Werror")
    math(EXPR strict "${strict} + 1")
  endif()
  if(NOT command MATCHES " -Wall ")
    math(EXPR silent "${silent} + 1")
  endif()
endforeach()
if(total EQUAL 0)
  message(FATAL_ERROR "${BUILD}/compile_commands.json lists no compile command")
endif()
if(strict GREATER 0)
  message(FATAL_ERROR "${strict} of ${total} compile commands of the plain build turn warnings "
                      "into errors (-Werror): a user's or a packager's build must only warn")
endif()
if(silent GREATER 0)
  message(FATAL_ERROR "${silent} of ${total} compile commands of the plain build do not warn (-Wall)")
endif()
message(STATUS "plain build: ${total} compile commands, all with -Wall, none with -Werror")
