# Install steps that need the prefix installed to.

# The private libsigrok is stripped along with the programs (cmake --install
# --strip, and CPack).
if(CMAKE_INSTALL_DO_STRIP)
  file(GLOB _libsigrok "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${MORVANE_PRIVATE_LIBDIR}/libsigrok.so.*.*")
  execute_process(COMMAND "${MORVANE_STRIP}" --strip-unneeded ${_libsigrok} COMMAND_ERROR_IS_FATAL ANY)
endif()

# The units name the installed program and the options file. The options
# file goes to /etc for a /usr prefix, as a distribution's package has it,
# and under the prefix otherwise.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(MORVANE_SYSCONFDIR /etc)
else()
  set(MORVANE_SYSCONFDIR ${CMAKE_INSTALL_PREFIX}/etc)
endif()
set(MORVANE_BINDIR ${CMAKE_INSTALL_PREFIX}/${MORVANE_INSTALL_BINDIR})

foreach(_unit morvane.service morvane@.service)
  configure_file(${MORVANE_CONTRIB_DIR}/${_unit}.in ${MORVANE_UNIT_DIR}/${_unit} @ONLY)
endforeach()
file(INSTALL ${MORVANE_UNIT_DIR}/morvane.service ${MORVANE_UNIT_DIR}/morvane@.service
  DESTINATION ${CMAKE_INSTALL_PREFIX}/lib/systemd/system)
file(INSTALL ${MORVANE_CONTRIB_DIR}/morvane.default
  DESTINATION ${MORVANE_SYSCONFDIR}/default RENAME morvane)

# Documents compressed as Debian has them (gzip -9n, so that the package is
# the same from one build to the next).
foreach(_doc README.md changelog)
  execute_process(COMMAND gzip -9nf "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${MORVANE_DOCDIR}/${_doc}"
    COMMAND_ERROR_IS_FATAL ANY)
endforeach()
