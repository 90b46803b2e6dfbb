# The download counter's memory under a flood of invented listeners.
add_executable(bench_stats_flood ${CMAKE_CURRENT_LIST_DIR}/stats_flood.cpp)
target_link_libraries(bench_stats_flood PRIVATE echomill_handler)
