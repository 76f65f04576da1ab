# `qova db list` through command, API, daemon and psql against a running
# PostgreSQL, beside `psql -l` run directly in the same run (report only).
add_executable(bench_db_list ${CMAKE_CURRENT_LIST_DIR}/db_list.cpp)
target_link_libraries(bench_db_list PRIVATE qova_testsupport qova_config qova_platform nlohmann_json::nlohmann_json)
target_compile_definitions(bench_db_list PRIVATE QOVA_BENCH_BUILD_DIR="${CMAKE_BINARY_DIR}")
add_dependencies(bench_db_list qova)
