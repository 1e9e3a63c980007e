# Kit classes: locks, messages, message queues, handlers, loopers and the
# application object.
add_library(platform_kit STATIC
  Locker.cpp
  Message.cpp
  MessageQueue.cpp
  Handler.cpp
  Looper.cpp
  Application.cpp
)
target_link_libraries(platform_kit PUBLIC platform_kernel platform_base)
target_link_libraries(platform INTERFACE platform_kit)

ostrevel_test(platform_threads_tests
  SOURCES ThreadsTest.cpp
  LIBS platform_kernel)
ostrevel_test(platform_kit_tests
  SOURCES LockerTest.cpp MessageTest.cpp MessageQueueTest.cpp LooperTest.cpp
  LIBS platform_kit)
ostrevel_test(platform_application_tests
  SOURCES ApplicationTest.cpp
  LIBS platform_kit)
