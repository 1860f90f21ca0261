# What `cmake --install` puts under its prefix: morvane and the vexlo-emu
# launcher, with the private libsigrok beside them in lib/morvane (found
# through a relative rpath, so that an installed tree runs wherever it is
# put), and what makes it a lab server: the udev rules, the systemd units,
# the default options file and the man pages.
include(GNUInstallDirs)

set(MORVANE_PRIVATE_LIBDIR lib/morvane)
file(RELATIVE_PATH _morvane_bin_to_lib /${CMAKE_INSTALL_BINDIR} /${MORVANE_PRIVATE_LIBDIR})
set_target_properties(morvane PROPERTIES INSTALL_RPATH "$ORIGIN/${_morvane_bin_to_lib}")
install(TARGETS morvane RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET vexlo-emu)
  install(TARGETS vexlo-emu RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(TARGETS vexlo-usbfs-preload LIBRARY DESTINATION ${MORVANE_PRIVATE_LIBDIR})
endif()
# The runtime library only: its headers, link name and pkg-config file serve
# no one outside the build.
install(DIRECTORY ${LIBSIGROK_PREFIX}/lib/ DESTINATION ${MORVANE_PRIVATE_LIBDIR}
  FILES_MATCHING PATTERN "libsigrok.so.*"
  PATTERN pkgconfig EXCLUDE)

install(FILES contrib/60-vexlo-analyzer.rules DESTINATION lib/udev/rules.d)
install(FILES contrib/morvane-instance.conf
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples RENAME instance.conf)
# The README (with its security note) and what Debian asks of every package;
# InstallTime.cmake compresses the long ones.
install(FILES README.md contrib/debian/README.Debian contrib/debian/copyright
  contrib/debian/changelog DESTINATION ${CMAKE_INSTALL_DOCDIR})

# Steps that need the prefix installed to, which --prefix and CPack's
# staging may change after configuring.
install(CODE "
  set(MORVANE_CONTRIB_DIR \"${PROJECT_SOURCE_DIR}/contrib\")
  set(MORVANE_UNIT_DIR \"${PROJECT_BINARY_DIR}/contrib\")
  set(MORVANE_INSTALL_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  set(MORVANE_PRIVATE_LIBDIR \"${MORVANE_PRIVATE_LIBDIR}\")
  set(MORVANE_STRIP \"${CMAKE_STRIP}\")
  set(MORVANE_DOCDIR \"${CMAKE_INSTALL_DOCDIR}\")")
install(SCRIPT cmake/InstallTime.cmake)

# Man pages from the programs' own help, so that they never disagree.
find_program(HELP2MAN help2man)
if(HELP2MAN)
  set(_morvane_man_dir ${PROJECT_BINARY_DIR}/man)
  file(MAKE_DIRECTORY ${_morvane_man_dir})
  add_custom_command(OUTPUT ${_morvane_man_dir}/morvane.1.gz
    COMMAND ${HELP2MAN} --no-info --locale C.UTF-8 --name "serve a USB logic analyzer to the Orlith scope client"
            --version-string ${PROJECT_VERSION}
            --include ${PROJECT_SOURCE_DIR}/contrib/morvane.h2m
            --output ${_morvane_man_dir}/morvane.1 $<TARGET_FILE:morvane>
    COMMAND gzip -9nf ${_morvane_man_dir}/morvane.1
    DEPENDS morvane ${PROJECT_SOURCE_DIR}/contrib/morvane.h2m
    VERBATIM)
  set(_morvane_man_pages ${_morvane_man_dir}/morvane.1.gz)
  if(TARGET vexlo-emu)
    add_custom_command(OUTPUT ${_morvane_man_dir}/vexlo-emu.1.gz
      COMMAND ${HELP2MAN} --no-info --locale C.UTF-8 --name "run a command with emulated Vexlo analyzers attached"
              --version-string ${PROJECT_VERSION}
              --output ${_morvane_man_dir}/vexlo-emu.1 $<TARGET_FILE:vexlo-emu>
      COMMAND gzip -9nf ${_morvane_man_dir}/vexlo-emu.1
      DEPENDS vexlo-emu
      VERBATIM)
    list(APPEND _morvane_man_pages ${_morvane_man_dir}/vexlo-emu.1.gz)
  endif()
  add_custom_target(man_pages ALL DEPENDS ${_morvane_man_pages})
  install(FILES ${_morvane_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  message(WARNING "help2man not found: no man pages are built or installed "
                  "(scripts/install-deps.sh installs it)")
endif()
