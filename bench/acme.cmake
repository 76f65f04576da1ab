# One certificate issuance end to end against Debian's pebble (no validation
# sleep, no rejected nonces), beside certbot's webroot issuance against the
# same pebble (report only; certbot is installed for this benchmark alone).
add_executable(bench_acme ${CMAKE_CURRENT_LIST_DIR}/acme.cpp ${CMAKE_SOURCE_DIR}/tests/tlscert/pebble_fixture.cpp)
target_include_directories(bench_acme PRIVATE ${CMAKE_SOURCE_DIR}/tests/tlscert)
target_link_libraries(bench_acme PRIVATE qova_testsupport qova_tlscert GTest::gtest fmt::fmt)
