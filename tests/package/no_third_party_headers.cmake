# The installed headers pull in nothing but the library's own headers, the C++ standard library
# and the system's C and POSIX headers: a program that includes them needs no one else's headers
# (the freeze watch writes its JSON with nlohmann_json, inside its own sources only).
#   cmake -DPREFIX=<installed prefix> -P no_third_party_headers.cmake
cmake_minimum_required(VERSION 3.25)
# The system's C and POSIX headers the library may name; a C++ standard header has no extension.
set(system_headers pthread.h signal.h unistd.h sys/types.h stdint.h stddef.h)

file(GLOB_RECURSE headers LIST_DIRECTORIES false RELATIVE ${PREFIX}/include ${PREFIX}/include/*)
if(NOT headers)
  message(FATAL_ERROR "no headers installed under ${PREFIX}/include")
endif()
set(found "")
foreach(header ${headers})
  file(STRINGS ${PREFIX}/include/${header} includes REGEX "^[ \t]*#[ \t]*include")
  foreach(line ${includes})
    if(NOT line MATCHES "#[ \t]*include[ \t]*[<\"]([^>\"]+)[>\"]")
      list(APPEND found "${header}: an include it cannot read: ${line}")
      continue()
    endif()
    set(named ${CMAKE_MATCH_1})
    if(named MATCHES "^safesync/" AND EXISTS ${PREFIX}/include/${named})
      continue()  # the library's own, installed beside it
    endif()
    if(named MATCHES "^[a-z_]+$" OR named IN_LIST system_headers)
      continue()  # the standard library's, or the system's
    endif()
    list(APPEND found "${header}: ${named}")
  endforeach()
endforeach()
if(found)
  list(JOIN found "\n  " listed)
  message(FATAL_ERROR "installed headers include what is not the library's, the standard "
                      "library's or the system's:\n  ${listed}")
endif()
list(LENGTH headers count)
message(STATUS "${count} installed headers include only the library, the standard library and "
               "the system")
