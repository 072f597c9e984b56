# The installed library carries no testing hook: none of the hooks' names in the installed
# headers, no virtual gate, and none of the hooks' installers in a program built against it.
#   cmake -DPREFIX=<installed prefix> -DCONSUMER=<program> -DNM=<nm> -P no_testing_hooks.cmake
set(header_names TestingHooks testing_internal TScoped TGateHooks SetThreadObserver
                 SetSyncQueueObserver SetSyncPassObserver TThreadObserver TSyncQueueObserver
                 TSyncPassObserver TThreadEvent DEADLOCK_SPIN_US "virtual void Acquire"
                 "virtual void Release")
set(symbol_names TestingHooks testing_internal TScoped TGateHooks SetThreadObserver
                 SetSyncQueueObserver SetSyncPassObserver)

set(found "")
file(GLOB_RECURSE headers LIST_DIRECTORIES false ${PREFIX}/include/*)
if(NOT headers)
  message(FATAL_ERROR "no headers installed under ${PREFIX}/include")
endif()
foreach(header ${headers})
  file(READ ${header} text)
  foreach(name ${header_names})
    string(FIND "${header}\n${text}" "${name}" at)
    if(NOT at EQUAL -1)
      list(APPEND found "${header}: ${name}")
    endif()
  endforeach()
endforeach()

execute_process(COMMAND ${NM} -C ${CONSUMER} OUTPUT_VARIABLE symbols RESULT_VARIABLE failed)
if(failed OR symbols STREQUAL "")
  message(FATAL_ERROR "${NM} -C ${CONSUMER} gave nothing (${failed})")
endif()
foreach(name ${symbol_names})
  string(REGEX MATCHALL "[^\n]*${name}[^\n]*" lines "${symbols}")
  foreach(line ${lines})
    list(APPEND found "${CONSUMER}: ${line}")
  endforeach()
endforeach()
file(READ ${CONSUMER} bytes HEX)
string(HEX "DEADLOCK_SPIN_US" needle)
string(TOLOWER "${needle}" needle)
string(FIND "${bytes}" "${needle}" at)
if(NOT at EQUAL -1)
  list(APPEND found "${CONSUMER}: the string DEADLOCK_SPIN_US")
endif()

if(found)
  list(JOIN found "\n  " listed)
  message(FATAL_ERROR "testing hooks in the installed library:\n  ${listed}")
endif()
list(LENGTH headers count)
message(STATUS "${count} installed headers and ${CONSUMER} carry no testing hook")
