# A cold feed build on a host of many shows, by part: queries, XML, tag, gzip.
add_executable(bench_feed_build ${CMAKE_CURRENT_LIST_DIR}/feed_build.cpp)
target_link_libraries(bench_feed_build PRIVATE echomill_handler)
