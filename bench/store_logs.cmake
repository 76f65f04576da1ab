# Log index throughput and query times over 1,000,000 lines (report only).
add_executable(bench_store_logs ${CMAKE_CURRENT_LIST_DIR}/store_logs.cpp)
target_link_libraries(bench_store_logs PRIVATE qova_store)
