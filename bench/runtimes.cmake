# The runtime step of a start for 10 prepared apps whose dependencies are
# unchanged: only lookups and stamp checks (report only).
add_executable(bench_runtimes ${CMAKE_CURRENT_LIST_DIR}/runtimes.cpp)
target_link_libraries(bench_runtimes PRIVATE qova_testsupport qova_dezuv qova_appdeps)
