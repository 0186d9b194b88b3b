# Runs the host build's both_builds_tests (PROGRAM) for the Windows build's
# tests, or says that there is none.
if(NOT EXISTS ${PROGRAM})
  message("no host build: ${PROGRAM} is missing (cmake --workflow --preset test makes it)")
  return()
endif()
execute_process(COMMAND ${PROGRAM} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "both_builds_tests failed: ${result}")
endif()
