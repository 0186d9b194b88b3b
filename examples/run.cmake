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

# The public headers alone are installed, and each compiles by itself as
# <tavrin/NAME.h>, under C++20 and under a later standard.
file(GLOB_RECURSE installed RELATIVE ${WORK}/prefix/include ${WORK}/prefix/include/*)
list(SORT installed)
set(public tavrin/bbs.h tavrin/findings.h tavrin/live_view.h tavrin/locks.h tavrin/options.h tavrin/program.h
           tavrin/record_fields.h tavrin/result.h tavrin/values.h tavrin/wording.h)
if(NOT installed STREQUAL "${public}")
  message(FATAL_ERROR "installed headers: ${installed}")
endif()
foreach(header ${installed})
  foreach(standard c++20 c++2b)
    file(WRITE ${WORK}/header.cpp "#include <${header}>\n")
    run(${CXX} -std=${standard} -Wall -Wextra -Werror -fsyntax-only -I${WORK}/prefix/include ${WORK}/header.cpp)
  endforeach()
endforeach()

# The shared library shows the handle's names and nothing else.
if(EXISTS ${WORK}/prefix/lib/libtavrin.so)
  find_program(NM nm REQUIRED)
  run(${NM} -DC --defined-only ${WORK}/prefix/lib/libtavrin.so)
  string(REGEX REPLACE "\n$" "" symbols "${output}")
  string(REPLACE "\n" ";" symbols "${symbols}")
  foreach(symbol ${symbols})
    if(NOT symbol MATCHES " sysop::")
      message(FATAL_ERROR "libtavrin.so shows ${symbol}")
    endif()
  endforeach()
endif()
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

# The second example, on the shared library: a user added and a line passed
# to node 1, which the installed tavrin-admin then takes.
set(next_user 2)
if(EXISTS ${WORK}/build/hello-node)
  set(next_user 3)
  run(${WORK}/build/hello-node ${WORK}/bbs/MAIN "Cy Example" 1)
  if(NOT output STREQUAL "user 2, 29 bytes to node 1\n")
    message(FATAL_ERROR "hello-node said:\n${output}")
  endif()
  run(${admin} ring get ${WORK}/bbs/MAIN 1)
  # (execute_process may hand the CR LF over as LF.)
  if(NOT output MATCHES "^Cy Example joined as user 2\r?\n$")
    message(FATAL_ERROR "node 1's ring held:\n${output}")
  endif()
endif()

# The pkg-config file names the same library: one compile and link with its
# flags alone.
find_program(PKG_CONFIG pkg-config)
if(PKG_CONFIG)
  set(ENV{PKG_CONFIG_PATH} ${WORK}/prefix/lib/pkgconfig)
  run(${PKG_CONFIG} --cflags --libs tavrin)
  separate_arguments(flags UNIX_COMMAND "${output}")
  separate_arguments(link_flags UNIX_COMMAND "${LINK_FLAGS}")
  run(${CXX} -std=c++20 ${SOURCE_DIR}/main.cpp -o ${WORK}/tavrin-example-pc ${flags} ${link_flags})
  run(${WORK}/tavrin-example-pc ${WORK}/bbs/MAIN ${WORK}/bbs/NODE1 "Bo Example")
  if(NOT output STREQUAL "added user ${next_user}, found as ${next_user}\nnode 1, security level 0\n")
    message(FATAL_ERROR "the example built with pkg-config said:\n${output}")
  endif()
endif()
run(${admin} check ${WORK}/bbs/MAIN)
