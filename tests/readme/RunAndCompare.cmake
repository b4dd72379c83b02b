# cmake -DPROGRAM=... -DEXPECTED=... -P RunAndCompare.cmake: runs PROGRAM and fails unless it
# exits with 0 and its standard output is byte for byte the contents of EXPECTED.
execute_process(COMMAND ${PROGRAM} RESULT_VARIABLE status OUTPUT_VARIABLE output
                ERROR_VARIABLE errors)
file(READ ${EXPECTED} expected)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} exited with ${status}\n${output}${errors}")
endif()
if(NOT output STREQUAL expected)
  message(FATAL_ERROR "${PROGRAM} printed\n${output}\nbut the README says\n${expected}")
endif()
message(STATUS "the example printed what the README says:\n${output}")
