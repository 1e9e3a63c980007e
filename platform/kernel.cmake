# Kernel services: threads, semaphores and ports.
add_library(platform_kernel STATIC
  Threads.cpp
)
target_link_libraries(platform_kernel PUBLIC platform_base)
target_link_libraries(platform INTERFACE platform_kernel)
