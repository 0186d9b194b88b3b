# Fails when a program a sysop runs, or a library a program links, carries
# the fault checkpoints: arming one (InjectFault), their state (g_armed), the
# slow path that fails, kills or stops a call (FireArmed), the counts. The
# test program given as WITNESS must show them, so that a binary nm cannot
# read (stripped, or another format) never passes for a clean one.
set(seams "InjectFault|ClearFaults|FireArmed|g_armed|InjectedFailures|CheckpointCalls")
function(symbols_of file out)
  execute_process(COMMAND ${NM} -C ${file} OUTPUT_VARIABLE text ERROR_VARIABLE error RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${NM} could not read ${file}: ${error}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

symbols_of(${WITNESS} witness)
if(NOT witness MATCHES "${seams}")
  message(FATAL_ERROR "${WITNESS} shows no fault checkpoint: nm cannot tell a clean program here")
endif()
foreach(program ${PROGRAMS})
  symbols_of(${program} text)
  string(REGEX MATCHALL "[^\n]*(${seams})[^\n]*" found "${text}")
  if(found)
    list(JOIN found "\n" lines)
    message(FATAL_ERROR "${program} ships test seams:\n${lines}")
  endif()
endforeach()
message(STATUS "no test seams in ${PROGRAMS}")
