# qova_package(NAME SOURCES a.cpp b.cpp DEPS qova_base ...)
# Builds the static library qova_<NAME> from src/<NAME>; headers are included
# as "<package>/<file>.h" from src/.
function(qova_package name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS" ${ARGN})
  add_library(qova_${name} STATIC ${P_SOURCES})
  target_include_directories(qova_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(qova_${name} PUBLIC ${P_DEPS})
endfunction()

# qova_test(NAME SOURCES a_test.cpp DEPS qova_x LABEL unit|real)
# One GoogleTest executable; each case is its own CTest test with the label.
# "real" tests drive real programs and need root; outside CI they skip when
# those are missing, in CI (CI=true) they fail.
function(qova_test name)
  cmake_parse_arguments(T "" "LABEL" "SOURCES;DEPS;RESOURCE_LOCK" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} qova_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
  set(props LABELS ${T_LABEL} ENVIRONMENT "QOVA_BUILD_DIR=${CMAKE_BINARY_DIR}")
  if(T_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK ${T_RESOURCE_LOCK})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30
    PROPERTIES ${props})
endfunction()
