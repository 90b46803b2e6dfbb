# The time TagLib takes to read a stored upload's facts, for the upload bench.
add_executable(bench_audio_facts ${CMAKE_CURRENT_LIST_DIR}/audio_facts.cpp)
target_link_libraries(bench_audio_facts PRIVATE echomill_handler)
