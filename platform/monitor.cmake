# Node monitoring on inotify, and BPath, which finds directories through it.
add_library(platform_monitor STATIC
  CompactName.cpp
  WatchRegistry.cpp
  InotifyTranslator.cpp
  InotifyService.cpp
  NodeMonitoring.cpp
  Path.cpp
)
target_link_libraries(platform_monitor PUBLIC platform_kit platform_kernel
                      platform_base)
target_link_libraries(platform INTERFACE platform_monitor)

ostrevel_test(platform_monitor_tests
  SOURCES NodeMonitoringTest.cpp PathTest.cpp WatchRegistryTest.cpp
  LIBS platform_monitor)
