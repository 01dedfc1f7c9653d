# cmake -DWITH=<library> -DEXPECTED=<its soname> -DWITHOUT=<library without
# one> [-DSCRATCH=<folder>] [-DCURL=<libcurl>] -P check_library_soname.cmake:
# the soname read from the file, not from its name; a library that records
# none stops the configuration (at paths of many lengths under SCRATCH); the
# libcurl found is accepted by the OpenSSL rule and WITH, which needs no
# libssl, is refused. -DONLY=<library> and -DONLY_TLS=<library> run one rule
# alone (the refusals are read from such a run).
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/library_soname.cmake)
if(DEFINED ONLY)
  lv_library_soname(found "${ONLY}")
  return()
endif()
if(DEFINED ONLY_TLS)
  lv_require_openssl_curl("${ONLY_TLS}")
  return()
endif()
lv_library_soname(found "${WITH}")
if(NOT found STREQUAL EXPECTED)
  message(FATAL_ERROR "${WITH}: soname ${found}, expected ${EXPECTED}")
endif()
# lv_expect_refused(<mode> <library> <words>): this script run on `library`
# alone with -D<mode>= (ONLY: its soname, ONLY_TLS: the TLS rule of libcurl)
# stops with an error that says `words`. The refusal is read from CMake's
# error text, which CMake wraps to its line width: the same library is
# refused at paths of every length the wrap can fall on inside the words
# looked for.
function(lv_expect_refused mode library words)
  execute_process(COMMAND ${CMAKE_COMMAND} -DCMAKE_OBJDUMP=${CMAKE_OBJDUMP} -D${mode}=${library} -P ${CMAKE_CURRENT_FUNCTION_LIST_FILE}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  string(REGEX REPLACE "[ \t\r\n]+" " " folded "${out}")
  if(status EQUAL 0 OR NOT folded MATCHES "${words}")
    message(FATAL_ERROR "${library} was accepted with -D${mode}, not refused as \"${words}\": ${out}")
  endif()
endfunction()
lv_expect_refused(ONLY "${WITHOUT}" "records no soname")
if(DEFINED SCRATCH)
  get_filename_component(name "${WITHOUT}" NAME)
  file(REMOVE_RECURSE "${SCRATCH}")
  set(pad "")
  foreach(i RANGE 0 80)
    file(MAKE_DIRECTORY "${SCRATCH}/d${pad}")
    file(COPY_FILE "${WITHOUT}" "${SCRATCH}/d${pad}/${name}")
    lv_expect_refused(ONLY "${SCRATCH}/d${pad}/${name}" "records no soname")
    string(APPEND pad "x")
  endforeach()
  file(REMOVE_RECURSE "${SCRATCH}")
endif()
# The TLS rule of libcurl: the library found is accepted, one that needs no
# libssl (the fixture, as a GnuTLS build would be) is refused.
if(DEFINED CURL)
  lv_require_openssl_curl("${CURL}")
  lv_expect_refused(ONLY_TLS "${WITH}" "is not built on OpenSSL")
endif()
message(STATUS "soname rule: ${WITH} -> ${found}; ${WITHOUT} refused")
