# Starting, stopping and probing children: the costs behind every supervised
# start, stop and health check (report only).
add_executable(bench_process_start ${CMAKE_CURRENT_LIST_DIR}/process_start.cpp)
target_link_libraries(bench_process_start PRIVATE qova_platform)
