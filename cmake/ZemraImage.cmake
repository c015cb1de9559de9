# zemra_add_image(NAME [HOST_LIBC] SOURCES ... [LIBS ...]): an object image, a shared object that
# the object host loads (or a test loads beside the test kit). It carries its own copy of the
# image-side libraries (zemra_image) and binds its own symbols to itself, so that the runtime,
# the link area and the C library binding inside it are the image's own and never the host's.
# The image's C library I/O (write, open, fopen, printf, stdout, ...) goes to the file system
# service and the kernel's console through zemra_image_libc. HOST_LIBC, or the variable
# ZEMRA_IMAGE_HOST_LIBC set in the calling directory, leaves that out: a system object of the
# platform works with the host's own files and output. The same file serves the source tree
# and the installed package (Zemra::image).
function(zemra_add_image name)
  cmake_parse_arguments(ARG "HOST_LIBC" "" "SOURCES;LIBS" ${ARGN})
  if(TARGET Zemra::image)
    set(image_libraries Zemra::image)
    set(image_libc Zemra::image_libc)
  else()
    set(image_libraries zemra_image)
    set(image_libc zemra_image_libc)
  endif()
  add_library(${name} MODULE ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} ${image_libraries})
  if(NOT ARG_HOST_LIBC AND NOT ZEMRA_IMAGE_HOST_LIBC)
    target_link_libraries(${name} PRIVATE ${image_libc})
  endif()
  target_link_options(${name} PRIVATE -Wl,-Bsymbolic)
  set_target_properties(${name} PROPERTIES PREFIX "" SUFFIX ".so")
endfunction()
