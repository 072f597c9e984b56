# explain_launch: what a frozen program leaves for its viewer, and the thread that starts the
# viewer. No Qt and nothing of the watch, so that any watch (the demo's, a library's) can call it.
# Built with the library (included from the top level before src/watch, since SafeSync::watch
# starts the viewer through it) and installed (component Development) as an inner part of
# SafeSync::watch: no public header, all its names in namespace safesync.
add_library(explain_launch STATIC ${CMAKE_CURRENT_LIST_DIR}/ExplanationFiles.cpp
            ${CMAKE_CURRENT_LIST_DIR}/ExplanationFiles.h
            ${CMAKE_CURRENT_LIST_DIR}/ExplanationLauncher.cpp
            ${CMAKE_CURRENT_LIST_DIR}/ExplanationLauncher.h)
target_include_directories(explain_launch PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/src>)
set_target_properties(explain_launch PROPERTIES EXPORT_NAME explain_internal
                      OUTPUT_NAME safesync_explain_launch)
target_link_libraries(explain_launch PUBLIC platform_process Threads::Threads
                      PRIVATE $<BUILD_INTERFACE:deadlock_warnings>)
target_compile_features(explain_launch PUBLIC cxx_std_20)
