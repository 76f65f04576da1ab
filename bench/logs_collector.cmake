# The log indexer's throughput with the table at its bound, and the queries
# the log routes run over it (report only).
add_executable(bench_logs_collector ${CMAKE_CURRENT_LIST_DIR}/logs_collector.cpp)
target_link_libraries(bench_logs_collector PRIVATE qova_logs qova_store)
