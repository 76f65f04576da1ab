# The API server under wrk, beside nginx: run bench/api.sh (report only).
add_executable(bench_api ${CMAKE_CURRENT_LIST_DIR}/api.cpp)
target_link_libraries(bench_api PRIVATE qova_api qova_auth qova_store)
