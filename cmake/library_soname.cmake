# lv_library_dump(<var> <file>): what `objdump -p` prints of a shared library
# (its dynamic section: the soname it records, the libraries it needs), the
# link followed to the file itself. A file that cannot be read stops the
# configuration.
function(lv_library_dump var file)
  if(NOT CMAKE_OBJDUMP)
    find_program(CMAKE_OBJDUMP NAMES objdump llvm-objdump REQUIRED)
  endif()
  get_filename_component(real "${file}" REALPATH)
  execute_process(COMMAND "${CMAKE_OBJDUMP}" -p "${real}" OUTPUT_VARIABLE dump RESULT_VARIABLE status
                  ERROR_VARIABLE problem)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${file}: not read by ${CMAKE_OBJDUMP}: ${problem}")
  endif()
  set(${var} "${dump}" PARENT_SCOPE)
endfunction()

# lv_library_soname(<var> <file>): the soname a shared library records (the
# name the run-time loader looks for), read from the file itself with
# objdump. A file that records none, or cannot be read, stops the
# configuration: a library opened by name at run time must be the one found.
function(lv_library_soname var file)
  lv_library_dump(dump "${file}")
  string(REGEX MATCH "SONAME[ \t]+([^ \t\r\n]+)" found "${dump}")
  if(NOT found)
    message(FATAL_ERROR "${file} records no soname: it cannot be opened at run time by name")
  endif()
  set(${var} "${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()

# lv_require_openssl_curl(<file>): libcurl's certificate handling goes through
# OpenSSL's functions reached by its handle (the trusted set is parsed once
# and shared), so a libcurl built on another TLS library (GnuTLS, NSS) would
# build and then fail every request. The libraries the file depends on are
# read with objdump; one that needs no libssl stops the configuration.
function(lv_require_openssl_curl file)
  lv_library_dump(dump "${file}")
  if(NOT dump MATCHES "NEEDED[ \t]+libssl\\.so")
    message(FATAL_ERROR "${file} is not built on OpenSSL (it needs no libssl): install libcurl4-openssl-dev, "
                        "the OpenSSL build of libcurl")
  endif()
endfunction()
