# `qova status --json` against a running daemon beside curl of the same
# route (report only).
add_executable(bench_client_status ${CMAKE_CURRENT_LIST_DIR}/client_status.cpp)
target_link_libraries(bench_client_status PRIVATE qova_testsupport qova_config qova_platform)
target_compile_definitions(bench_client_status PRIVATE QOVA_BENCH_BUILD_DIR="${CMAKE_BINARY_DIR}")
add_dependencies(bench_client_status qova)
