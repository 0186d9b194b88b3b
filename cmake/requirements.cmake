# Before anything is looked for, the Debian packages of requirements/debian.txt
# that this build needs: installed by requirements/install where it may
# (root), otherwise named, with the command that installs them, in the one
# line configure stops with. TAVRIN_INSTALL_PACKAGES=OFF only names them.
option(TAVRIN_INSTALL_PACKAGES "Install missing Debian packages at configure time (as root)" ON)

set(groups build)
if(BUILD_TESTING)
  list(APPEND groups test)
endif()
if(TAVRIN_BENCHMARKS)
  list(APPEND groups bench)
endif()
if(CMAKE_TOOLCHAIN_FILE MATCHES "mingw")
  list(APPEND groups windows)
endif()
set(mode)
if(NOT TAVRIN_INSTALL_PACKAGES)
  set(mode --check)
endif()
find_program(TAVRIN_BASH bash)
if(TAVRIN_BASH)
  execute_process(COMMAND ${TAVRIN_BASH} ${CMAKE_CURRENT_LIST_DIR}/../requirements/install ${mode} ${groups}
                  RESULT_VARIABLE result ERROR_VARIABLE said)
  if(NOT result EQUAL 0)
    string(STRIP "${said}" said)
    message(FATAL_ERROR "${said}")
  endif()
endif()
