# What `cmake --install` puts under the prefix, and the CMake package that users' projects find
# with find_package(Zemra CONFIG): the programs in bin/, the system objects' images and the
# blinker in lib/zemra/images/, the headers in include/zemra/ (included as "runtime/object.h"),
# the libraries in lib/ and the package in lib/cmake/Zemra/. Every path in the package is
# relative to the prefix, so the installed tree may be moved as a whole. Included last by the
# top-level CMakeLists.txt, once every target exists.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ZEMRA_INSTALL_IMAGEDIR ${CMAKE_INSTALL_LIBDIR}/zemra/images)
set(ZEMRA_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/zemra)
set(ZEMRA_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/Zemra)

# The installed zemra finds its images from where it runs (tools/zemra/image_lookup.cpp).
file(RELATIVE_PATH zemra_images_from_bin /${CMAKE_INSTALL_BINDIR} /${ZEMRA_INSTALL_IMAGEDIR})
target_compile_definitions(zemra_system_setup PRIVATE
  ZEMRA_IMAGES_FROM_BIN="${zemra_images_from_bin}")
# `zemra new` names the install's prefix, found from where zemra runs (new_command.cpp).
file(RELATIVE_PATH zemra_package_from_bin /${CMAKE_INSTALL_BINDIR} /${ZEMRA_INSTALL_CMAKEDIR})
file(RELATIVE_PATH zemra_prefix_from_bin /${CMAKE_INSTALL_BINDIR} /)
target_compile_definitions(zemra_command PRIVATE
  ZEMRA_PACKAGE_FROM_BIN="${zemra_package_from_bin}" ZEMRA_PREFIX_FROM_BIN="${zemra_prefix_from_bin}")

# What an image and its unit tests link. Each target carries C++20 and its include folder, so
# that a user's project needs no settings of its own.
set(zemra_package_targets
  zemra_runtime zemra_shm zemra_comm zemra_platform zemra_libc_binding zemra_libc_entry_points
  zemra_image zemra_image_libc
  zemra_testkit zemra_testkit_peers zemra_testkit_files zemra_test_folder)
foreach(target ${zemra_package_targets})
  string(REGEX REPLACE "^zemra_" "" exported ${target})
  set_target_properties(${target} PROPERTIES EXPORT_NAME ${exported})
  target_compile_features(${target} INTERFACE cxx_std_20)
  get_target_property(type ${target} TYPE)
  if(NOT type STREQUAL "INTERFACE_LIBRARY")
    set_property(TARGET ${target} PROPERTY INTERFACE_INCLUDE_DIRECTORIES
      $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}> $<INSTALL_INTERFACE:${ZEMRA_INSTALL_INCLUDEDIR}>)
  endif()
endforeach()
install(TARGETS ${zemra_package_targets} EXPORT ZemraTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${ZEMRA_INSTALL_INCLUDEDIR})
install(EXPORT ZemraTargets NAMESPACE Zemra:: DESTINATION ${ZEMRA_INSTALL_CMAKEDIR})

foreach(dir runtime shm comm platform libc_binding testkit)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/${dir}/ DESTINATION ${ZEMRA_INSTALL_INCLUDEDIR}/${dir}
    FILES_MATCHING PATTERN "*.h" PATTERN "*_test_support.h" EXCLUDE PATTERN "test_image.h" EXCLUDE)
endforeach()

install(TARGETS zemra zemra-objhost RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS OServiceManager OObjectManager OSystemLogger OPowerManager FileSystemManager
  OVirtualRobot lampPulser LIBRARY DESTINATION ${ZEMRA_INSTALL_IMAGEDIR})

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/ZemraConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/ZemraConfig.cmake
  INSTALL_DESTINATION ${ZEMRA_INSTALL_CMAKEDIR}
  PATH_VARS CMAKE_INSTALL_BINDIR ZEMRA_INSTALL_IMAGEDIR)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/ZemraConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/ZemraConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/ZemraConfigVersion.cmake
  ${PROJECT_SOURCE_DIR}/cmake/ZemraImage.cmake
  DESTINATION ${ZEMRA_INSTALL_CMAKEDIR})
