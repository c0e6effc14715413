# Run by CPack on the staged package tree before it is packed: man pages
# and the Debian changelog are shipped compressed (gzip -9n: no name, no
# time stamp, so that the package is reproducible).
find_program(GZIP gzip REQUIRED)
file(GLOB_RECURSE pages "${CPACK_TEMPORARY_DIRECTORY}/usr/share/man/*")
file(GLOB changelogs "${CPACK_TEMPORARY_DIRECTORY}/usr/share/doc/*/changelog*")
foreach(f IN LISTS pages changelogs)
  if(NOT f MATCHES "\\.gz$" AND NOT IS_SYMLINK "${f}")
    execute_process(COMMAND ${GZIP} -9nf "${f}" RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "gzip ${f} failed")
    endif()
  endif()
endforeach()
