# The server's Watchman endpoint (the socket, its thread, the commands and
# the queries over the cache) and the `ostrevel-watchman` tool. Included by
# server/CMakeLists.txt, after the protocol's library (ostrevel_watchman)
# is defined.
add_library(ostrevel_watchman_endpoint STATIC
  ${CMAKE_CURRENT_LIST_DIR}/RootFiles.cpp
  ${CMAKE_CURRENT_LIST_DIR}/WatchmanClock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/WatchmanCommands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/WatchmanConnection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/WatchmanEndpoint.cpp
  ${CMAKE_CURRENT_LIST_DIR}/WatchmanQuery.cpp)
target_link_libraries(ostrevel_watchman_endpoint PUBLIC ostrevel_watchman
  ostrevel_core)

# A client: the protocol's library and the platform, never the cache.
add_executable(ostrevel-watchman ${CMAKE_CURRENT_LIST_DIR}/ostrevel-watchman.cpp)
target_link_libraries(ostrevel-watchman PRIVATE ostrevel_watchman platform)
install(TARGETS ostrevel-watchman RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

ostrevel_test(watchman_endpoint_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/WatchmanClockTest.cpp
  LIBS ostrevel_watchman_endpoint)
