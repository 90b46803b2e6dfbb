# Sign-in cost: bcrypt hashes per second on one core and on all of them, and a
# load tool that drives sign-ins against a running server while timing a feed.
add_executable(signin_bench ${CMAKE_CURRENT_LIST_DIR}/signin_bench.cpp)
# Its HTTP client is the integration tests' own (tests/harness).
target_link_libraries(signin_bench PRIVATE echomill_handler echomill_test_client Threads::Threads)
