# Run by the test style.clang_format: every C++ source and header of the tree must be as
# clang-format (the version the tree is formatted with) would write it. Given CLANG_FORMAT and
# SOURCE_DIR. Lists what differs, one file a line, and fails.
file(GLOB_RECURSE sources LIST_DIRECTORIES false
     "${SOURCE_DIR}/bench/*.cpp" "${SOURCE_DIR}/bench/*.h"
     "${SOURCE_DIR}/examples/*.cpp" "${SOURCE_DIR}/examples/*.h"
     "${SOURCE_DIR}/include/*.h"
     "${SOURCE_DIR}/lab/*.cpp" "${SOURCE_DIR}/lab/*.h"
     "${SOURCE_DIR}/src/*.cpp" "${SOURCE_DIR}/src/*.h"
     "${SOURCE_DIR}/tests/*.cpp" "${SOURCE_DIR}/tests/*.h")
set(differs "")
foreach(source IN LISTS sources)
  execute_process(COMMAND "${CLANG_FORMAT}" --dry-run --Werror "${source}"
                  RESULT_VARIABLE result OUTPUT_QUIET ERROR_QUIET TIMEOUT 30)
  if(NOT result EQUAL 0)
    file(RELATIVE_PATH shown "${SOURCE_DIR}" "${source}")
    list(APPEND differs "${shown}")
  endif()
endforeach()
list(LENGTH sources checked)
if(differs)
  list(JOIN differs "\n  " shown)
  message(FATAL_ERROR "not as clang-format writes them (clang-format -i FILE mends each):\n  ${shown}")
endif()
message(STATUS "${checked} files as clang-format writes them")
