# The supervisor with many children: start and health-check, memory per
# supervised process, and a worker's way back after a crash (report only).
add_executable(bench_supervisor_listener ${CMAKE_SOURCE_DIR}/tests/supervisor/listener.cpp)
target_link_libraries(bench_supervisor_listener PRIVATE Threads::Threads)
add_executable(bench_supervisor ${CMAKE_CURRENT_LIST_DIR}/supervisor.cpp)
target_link_libraries(bench_supervisor PRIVATE qova_testsupport qova_supervisor qova_platform)
target_compile_definitions(bench_supervisor PRIVATE
  QOVA_BENCH_LISTENER="$<TARGET_FILE:bench_supervisor_listener>")
add_dependencies(bench_supervisor bench_supervisor_listener)
