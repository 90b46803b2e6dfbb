# Sign-in cost: bcrypt hashes per second on one core and on all of them, and a
# load tool that drives sign-ins against a running server while timing a feed.
add_executable(signin_bench ${CMAKE_CURRENT_LIST_DIR}/signin_bench.cpp)
target_link_libraries(signin_bench PRIVATE echomill_handler Threads::Threads)
