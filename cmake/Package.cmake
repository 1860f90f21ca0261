# The Debian package, built by CPack from the install rules (scripts/package).
# It always installs under /usr, whatever prefix the build was configured for.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME morvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "USB logic analyzer server for the Orlith scope client")
set(CPACK_PACKAGE_DESCRIPTION
  "Morvane opens a Vexlo USB logic analyzer through libsigrok and makes it look
like a networked oscilloscope to the Orlith scope client. The package holds
the server with its private libsigrok, a systemd service (and a template for
one server per analyzer), udev rules for the analyzers, and vexlo-emu, which
runs the server on emulated analyzers.")
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES TRUE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Morvane developers <maintainers@users.noreply.c-seed-31f68cb7.example>")
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Libraries from dpkg-shlibdeps; adduser for the maintainer scripts (Debian's
# systemd helpers are essential). umockdev, whose umockdev-wrapper vexlo-emu
# runs under, serves only the emulated analyzers, which the server itself
# never needs.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${LIBSIGROK_PREFIX}/lib)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "umockdev")
set(_morvane_debian ${PROJECT_SOURCE_DIR}/contrib/debian)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${_morvane_debian}/conffiles ${_morvane_debian}/postinst ${_morvane_debian}/prerm
  ${_morvane_debian}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)

# CPack installs what the build made; building everything (tests and
# benchmarks included) is left to the build itself.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)
include(CPack)
