# Archiving a 200 MiB site tree beside `tar czf` of the same tree in the same
# run (report only).
add_executable(bench_backup ${CMAKE_CURRENT_LIST_DIR}/backup.cpp)
target_link_libraries(bench_backup PRIVATE qova_backup qova_testsupport)
