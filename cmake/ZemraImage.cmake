# zemra_add_image(NAME SOURCES ... [LIBS ...]): an object image, a shared object that the
# object host loads (or a test loads beside the test kit). It carries its own copy of the
# image-side libraries (zemra_image) and binds its own symbols to itself, so that the runtime,
# the link area and the C library binding inside it are the image's own and never the host's.
function(zemra_add_image name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} MODULE ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} zemra_image)
  target_link_options(${name} PRIVATE -Wl,-Bsymbolic)
  set_target_properties(${name} PROPERTIES PREFIX "" SUFFIX ".so")
endfunction()
