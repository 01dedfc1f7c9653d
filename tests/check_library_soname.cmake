# cmake -DWITH=<library> -DEXPECTED=<its soname> -DWITHOUT=<library without
# one> -P check_library_soname.cmake: the soname read from the file, not from
# its name; a library that records none stops the configuration.
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/library_soname.cmake)
if(DEFINED ONLY)
  lv_library_soname(found "${ONLY}")
  return()
endif()
lv_library_soname(found "${WITH}")
if(NOT found STREQUAL EXPECTED)
  message(FATAL_ERROR "${WITH}: soname ${found}, expected ${EXPECTED}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -DCMAKE_OBJDUMP=${CMAKE_OBJDUMP} -DONLY=${WITHOUT} -P ${CMAKE_CURRENT_LIST_FILE}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(status EQUAL 0 OR NOT out MATCHES "records no soname")
  message(FATAL_ERROR "${WITHOUT} without a soname was accepted: ${out}")
endif()
message(STATUS "soname rule: ${WITH} -> ${found}; ${WITHOUT} refused")
