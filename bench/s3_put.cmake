# The media store's S3 upload of one file (multipart, parts in parallel),
# timed, for bench/s3_vs_gateway.sh to set beside curl -T.
add_executable(bench_s3_put ${CMAKE_CURRENT_LIST_DIR}/s3_put.cpp)
target_link_libraries(bench_s3_put PRIVATE echomill_handler)
