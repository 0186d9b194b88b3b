# Run by the `demo` target with ADMIN, TAVRIN and DEMO_DIR set.
# The demo BBS is drive C: of its own, so its DOS paths are short: C:\MAIN
# and C:\NODE1.
file(REMOVE_RECURSE ${DEMO_DIR})
file(MAKE_DIRECTORY ${DEMO_DIR})
set(ENV{DOS_DRIVES} "C=${DEMO_DIR}")

function(step title working_directory)
  list(JOIN ARGN " " command_line)
  message("\n==== ${title}\n$ ${command_line}")
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${working_directory} RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "the demo step failed with exit code ${result}")
  endif()
endfunction()

message("Demo BBS in ${DEMO_DIR}, mounted as drive C: (DOS_DRIVES=C=${DEMO_DIR})")
step("Set up a BBS with one node" ${DEMO_DIR} ${ADMIN} init MAIN NODE1)
step("The node record as created" ${DEMO_DIR} ${ADMIN} show NODE1/NODE.DAT)
step("Run tavrin in the node directory with the level 50" ${DEMO_DIR}/NODE1 ${TAVRIN} 50)
step("The node record now: SecurityLevel is 50" ${DEMO_DIR} ${ADMIN} show NODE1/NODE.DAT)
