# The example built against the installed package, then run on a scratch BBS.
# Run by CTest with BUILD_DIR (the project's build), WORK (a scratch
# directory), SOURCE_DIR (examples/), GENERATOR, CXX and LINK_FLAGS (what a
# sanitized library needs at link time).
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/bbs)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result EQUAL 0)
    list(JOIN ARGN " " command_line)
    message(FATAL_ERROR "${command_line}: exit ${result}\n${out}\n${err}")
  endif()
  set(output "${out}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK}/prefix)
run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK}/build -G ${GENERATOR} -DCMAKE_CXX_COMPILER=${CXX}
    -DCMAKE_PREFIX_PATH=${WORK}/prefix "-DCMAKE_EXE_LINKER_FLAGS=${LINK_FLAGS}")
run(${CMAKE_COMMAND} --build ${WORK}/build)

# The BBS is made by the installed tavrin-admin, on a drive C: of its own,
# and checked by it after the example's adds.
set(ENV{DOS_DRIVES} "C=${WORK}/bbs")
set(admin ${WORK}/prefix/bin/tavrin-admin)
run(${admin} init ${WORK}/bbs/MAIN ${WORK}/bbs/NODE1 ${WORK}/bbs/NODE2)
run(${WORK}/build/tavrin-example ${WORK}/bbs/MAIN ${WORK}/bbs/NODE2 "Ann Example")
if(NOT output STREQUAL "added user 1, found as 1\nnode 2, security level 0\n")
  message(FATAL_ERROR "the example said:\n${output}")
endif()

# The pkg-config file names the same library: one compile and link with its
# flags alone.
find_program(PKG_CONFIG pkg-config)
if(PKG_CONFIG)
  set(ENV{PKG_CONFIG_PATH} ${WORK}/prefix/lib/pkgconfig)
  run(${PKG_CONFIG} --cflags --libs tavrin)
  separate_arguments(flags UNIX_COMMAND "${output}")
  separate_arguments(link_flags UNIX_COMMAND "${LINK_FLAGS}")
  run(${CXX} ${SOURCE_DIR}/main.cpp -o ${WORK}/tavrin-example-pc ${flags} ${link_flags})
  run(${WORK}/tavrin-example-pc ${WORK}/bbs/MAIN ${WORK}/bbs/NODE1 "Bo Example")
  if(NOT output STREQUAL "added user 2, found as 2\nnode 1, security level 0\n")
    message(FATAL_ERROR "the example built with pkg-config said:\n${output}")
  endif()
endif()
run(${admin} check ${WORK}/bbs/MAIN)
