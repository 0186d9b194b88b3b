# Formats each manual page (PAGES) with man (MAN) and groff's warnings on, at
# the width man gives a pipe and at a wide terminal's: any warning fails.
# Without man the pages are not checked, which the output says.
if(NOT MAN)
  message("no man program: the manual pages are not checked")
  return()
endif()
foreach(page IN LISTS PAGES)
  foreach(width IN ITEMS 80 120)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env MANWIDTH=${width} ${MAN} --warnings -l ${page}
                    OUTPUT_QUIET ERROR_VARIABLE warnings RESULT_VARIABLE result)
    if(NOT result EQUAL 0 OR NOT warnings STREQUAL "")
      message(SEND_ERROR "${page} at ${width} columns (exit ${result}):\n${warnings}")
    endif()
  endforeach()
endforeach()
