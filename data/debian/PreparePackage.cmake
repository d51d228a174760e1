# Run by cpack once the files are staged (and stripped): removes the
# compilers' .comment sections, which nothing reads, from every ELF file, as
# Debian's own packaging does, and puts the shared-library dependencies of
# those files (dpkg-shlibdeps, as CPack's own scan would) in front of
# CPACK_DEBIAN_PACKAGE_DEPENDS.

if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
find_program(VELMORA_SHLIBDEPS dpkg-shlibdeps REQUIRED)
find_program(VELMORA_OBJCOPY objcopy REQUIRED)

file(GLOB_RECURSE staged LIST_DIRECTORIES false "${CPACK_TEMPORARY_DIRECTORY}/*")
set(elf_files "")
foreach(file IN LISTS staged)
  if(IS_SYMLINK "${file}")
    continue()
  endif()
  file(READ "${file}" magic LIMIT 4 HEX)
  if(magic STREQUAL "7f454c46")
    list(APPEND elf_files "${file}")
  endif()
endforeach()
if(NOT elf_files)
  message(FATAL_ERROR "No ELF file staged under ${CPACK_TEMPORARY_DIRECTORY}")
endif()

foreach(file IN LISTS elf_files)
  execute_process(COMMAND ${VELMORA_OBJCOPY} --remove-section=.comment "${file}" RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "objcopy could not remove .comment from ${file}")
  endif()
endforeach()

# dpkg-shlibdeps reads a source package's debian/control; an empty one does.
set(work "${CPACK_TOPLEVEL_DIRECTORY}/shlibdeps")
file(REMOVE_RECURSE "${work}")
file(WRITE "${work}/debian/control" "")
execute_process(COMMAND ${VELMORA_SHLIBDEPS} -O ${elf_files}
  WORKING_DIRECTORY "${work}"
  OUTPUT_VARIABLE output
  ERROR_VARIABLE errors
  RESULT_VARIABLE result)
file(REMOVE_RECURSE "${work}")
if(NOT result EQUAL 0 OR NOT output MATCHES "shlibs:Depends=([^\n]*)")
  message(FATAL_ERROR "dpkg-shlibdeps failed (${result}): ${errors}")
endif()
set(depends "${CMAKE_MATCH_1}")
# The packages named by hand that the libraries already require are named once.
string(REPLACE ", " ";" by_hand "${CPACK_DEBIAN_PACKAGE_DEPENDS}")
foreach(item IN LISTS by_hand)
  string(REGEX MATCH "^[^ ]+" name "${item}")
  string(REPLACE "." "\\." name "${name}")
  string(REPLACE "+" "\\+" name "${name}")
  if(NOT ", ${depends}," MATCHES ", ${name}[ ,]")
    string(APPEND depends ", ${item}")
  endif()
endforeach()
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${depends}")
message(STATUS "Package dependencies: ${CPACK_DEBIAN_PACKAGE_DEPENDS}")
