# Memory and throughput of a large multipart upload spooled to disk.
add_executable(bench_multipart_memory ${CMAKE_CURRENT_LIST_DIR}/multipart_memory.cpp)
target_link_libraries(bench_multipart_memory PRIVATE echomill_http)
