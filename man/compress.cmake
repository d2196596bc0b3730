# Run by CPack between staging and packaging: compresses the staged manual
# pages, the changelog and the documentation (the README and docs/) with
# gzip -9n, as Debian packages keep them (-n: no name or time stamp, so the
# package is the same for the same sources). The examples stay as they are,
# to be copied into place.
file(GLOB_RECURSE staged "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
set(pages ${staged})
list(FILTER pages INCLUDE REGEX "/share/man/man[1-9]/[^/]+\\.[1-9]$")
if(NOT pages)
  message(FATAL_ERROR "no manual pages staged under ${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
endif()
set(changelogs ${staged})
list(FILTER changelogs INCLUDE REGEX "/share/doc/[^/]+/changelog$")
if(NOT changelogs)
  message(FATAL_ERROR "no changelog staged under ${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
endif()
set(documents ${staged})
list(FILTER documents INCLUDE REGEX "/share/doc/[^/]+/(README|docs/[^/]+)\\.md$")
if(NOT documents)
  message(FATAL_ERROR "no documentation staged under ${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
endif()
foreach(file IN LISTS pages changelogs documents)
  execute_process(COMMAND gzip -9nf "${file}" COMMAND_ERROR_IS_FATAL ANY)
endforeach()
