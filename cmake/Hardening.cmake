# Debian's hardening flags, as dpkg-buildflags gives them with every
# hardening feature on (bind-now included), on everything the package holds:
# our own code here, and libsigrok through build-libsigrok.sh, which gets
# them in MORVANE_HARDENING_ENV. Sanitized builds go without: fortified
# string functions and the sanitizers' interceptors do not mix.
option(MORVANE_HARDENING "Build with Debian's hardening flags (dpkg-buildflags)" ON)
set(MORVANE_HARDENING_ENV)
find_program(DPKG_BUILDFLAGS dpkg-buildflags)
if(NOT MORVANE_HARDENING OR NOT DPKG_BUILDFLAGS OR MORVANE_SANITIZE)
  return()
endif()

foreach(_var CFLAGS CXXFLAGS CPPFLAGS LDFLAGS)
  # Without the prefix maps, which name the directory this runs in: the
  # flags, and with them libsigrok's configuration, stay the same wherever
  # CMake runs, and the debug information keeps the sources' own paths.
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env "DEB_BUILD_MAINT_OPTIONS=hardening=+all reproducible=-fixfilepath,-fixdebugpath"
            ${DPKG_BUILDFLAGS} --get ${_var}
    OUTPUT_VARIABLE _flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  list(APPEND MORVANE_HARDENING_ENV "${_var}=${_flags}")
  separate_arguments(_flags UNIX_COMMAND "${_flags}")
  # Optimization and debug information are the build type's.
  list(FILTER _flags EXCLUDE REGEX "^-(O.*|g)$")
  set(_hardening_${_var} ${_flags})
endforeach()

add_compile_options(
  "$<$<COMPILE_LANGUAGE:C>:${_hardening_CFLAGS}>"
  "$<$<COMPILE_LANGUAGE:CXX>:${_hardening_CXXFLAGS}>"
  # Fortified functions need the optimizer; a debug build warns without it.
  "$<$<NOT:$<CONFIG:Debug>>:${_hardening_CPPFLAGS}>")
add_link_options(${_hardening_LDFLAGS})
