# libsigrok 0.5.2 built from its release tarball with our driver added as
# its only hardware driver, installed into build/deps/libsigrok and linked
# with an rpath that CMake manages, so that installing replaces it with the
# installed tree's own. The build is redone when the driver's sources change,
# and built with the hardening flags of our own code (cmake/Hardening.cmake).

set(MORVANE_DRIVER_DIR ${CMAKE_SOURCE_DIR}/drivers/tandrel-vexlo-analyzer)
set(LIBSIGROK_DOWNLOAD_DIR ${CMAKE_BINARY_DIR}/deps/download)
set(LIBSIGROK_WORK_DIR ${CMAKE_BINARY_DIR}/deps/libsigrok-build)
set(LIBSIGROK_PREFIX ${CMAKE_BINARY_DIR}/deps/libsigrok)
set(LIBSIGROK_LIBRARY ${LIBSIGROK_PREFIX}/lib/libsigrok.so)

file(GLOB LIBSIGROK_DRIVER_SOURCES CONFIGURE_DEPENDS
  ${MORVANE_DRIVER_DIR}/*.c ${MORVANE_DRIVER_DIR}/*.h)

add_custom_command(
  OUTPUT ${LIBSIGROK_PREFIX}/stamp
  COMMAND ${CMAKE_COMMAND} -E env ${MORVANE_HARDENING_ENV}
          ${CMAKE_SOURCE_DIR}/scripts/build-libsigrok.sh
          ${LIBSIGROK_DOWNLOAD_DIR} ${LIBSIGROK_WORK_DIR} ${LIBSIGROK_PREFIX}
          ${MORVANE_DRIVER_DIR}
  COMMAND ${CMAKE_COMMAND} -E touch ${LIBSIGROK_PREFIX}/stamp
  DEPENDS ${LIBSIGROK_DRIVER_SOURCES}
          ${CMAKE_SOURCE_DIR}/scripts/build-libsigrok.sh
          ${CMAKE_SOURCE_DIR}/scripts/fetch-libsigrok.sh
  BYPRODUCTS ${LIBSIGROK_LIBRARY}
  COMMENT "Building libsigrok with the tandrel-vexlo-analyzer driver"
  USES_TERMINAL
  VERBATIM)
add_custom_target(libsigrok_build DEPENDS ${LIBSIGROK_PREFIX}/stamp)

# The include directory must exist before the first build fills it.
file(MAKE_DIRECTORY ${LIBSIGROK_PREFIX}/include ${LIBSIGROK_PREFIX}/lib)

add_library(sigrok::sigrok SHARED IMPORTED GLOBAL)
set_target_properties(sigrok::sigrok PROPERTIES
  IMPORTED_LOCATION ${LIBSIGROK_LIBRARY}
  INTERFACE_INCLUDE_DIRECTORIES ${LIBSIGROK_PREFIX}/include
  INTERFACE_LINK_LIBRARIES PkgConfig::GLIB)
add_dependencies(sigrok::sigrok libsigrok_build)
