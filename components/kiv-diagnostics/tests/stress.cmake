# The stress test: the exported interface under 16 producers, 4 readers and a resetting thread.
# Included from the directory that defines kivdiagnostics. Every test runs in a process of its
# own (gtest_discover_tests registers one ctest entry per test) and carries the label "stress":
#   ctest -L stress                          # the few seconds per test of the normal suite
#   STRESS_SECONDS=600 ctest -L stress -V    # a long run by hand
# Labels and time-outs are set when ctest runs (tests discovered before they run can only be
# reached then), so a long STRESS_SECONDS gets a time-out that fits it.
kiv_add_gtest(StressTest SOURCES ${CMAKE_CURRENT_LIST_DIR}/StressTest.cpp
              LIBS kivdiagnostics kivlogger kivtest_support TIMEOUT 300)

set(kiv_stress_properties ${CMAKE_CURRENT_BINARY_DIR}/StressTest_properties.cmake)
file(WRITE ${kiv_stress_properties} [=[
if(StressTest_TESTS)
  set(kiv_stress_seconds 3)
  if("$ENV{STRESS_SECONDS}" MATCHES "^[0-9]+$" AND NOT "$ENV{STRESS_SECONDS}" EQUAL 0)
    set(kiv_stress_seconds "$ENV{STRESS_SECONDS}")
  endif()
  # The run itself, then generous room for draining and checking under sanitizers and Wine.
  math(EXPR kiv_stress_timeout "${kiv_stress_seconds} + 300")
  set_tests_properties(${StressTest_TESTS} PROPERTIES LABELS stress
                       TIMEOUT ${kiv_stress_timeout})
endif()
]=])
# Runs after the include file of gtest_discover_tests, which defines StressTest_TESTS.
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${kiv_stress_properties})
