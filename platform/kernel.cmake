# Kernel services: threads, semaphores and ports.
add_library(platform_kernel STATIC
  Threads.cpp
)
target_link_libraries(platform_kernel PUBLIC platform_base)
target_link_libraries(platform INTERFACE platform_kernel)

# Ports: Unix datagram sockets in a per-user runtime directory.
target_sources(platform_kernel PRIVATE
  Ports.cpp
  PortConnections.cpp
  PortDatagram.cpp
  PortDirectory.cpp
)
ostrevel_test(ports_tests SOURCES PortsTest.cpp LIBS platform_kernel)
