# Object images are built by zemra_add_image(), which a later part of the build defines
# together with the object host that loads them.
