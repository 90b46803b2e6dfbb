# The statistics page of a show of thousands of episodes, and its whole-show days.
add_executable(bench_statistics_page ${CMAKE_CURRENT_LIST_DIR}/statistics_page.cpp)
target_link_libraries(bench_statistics_page PRIVATE echomill_handler)
