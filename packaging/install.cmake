# Runs at install time (cmake --install, and cpack's staging install), when the prefix is known.
# Set by the caller: CORVANE_PACKAGING_DIR (this folder), CORVANE_EXAMPLE_CONFIG,
# CORVANE_STAGING_DIR (a scratch folder of the build tree), CORVANE_BINDIR, CORVANE_LIBEXECDIR.
#
# The system paths follow the prefix the way GNUInstallDirs does: /usr puts the configuration in
# /etc and the unit in /lib/systemd/system; any other prefix keeps both under itself.

if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(sysconfdir "/etc")
  set(unitdir "/lib/systemd/system")
else()
  set(sysconfdir "${CMAKE_INSTALL_PREFIX}/etc")
  set(unitdir "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
endif()

# CORVANE_INSTALL_PART is config (the configuration, which the Debian package leaves to its
# postinst) or units.
if(CORVANE_INSTALL_PART STREQUAL "units")
  # The units name the Debian package's paths; point them at this prefix.
  # One scratch copy per destination: two installs of one build tree may run at once.
  string(MD5 scratch "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
  foreach(name corvane.service corvane@.service)
    file(READ "${CORVANE_PACKAGING_DIR}/${name}" unit)
    string(REPLACE "/usr/bin/" "${CMAKE_INSTALL_PREFIX}/${CORVANE_BINDIR}/" unit "${unit}")
    string(REPLACE "/usr/libexec/" "${CMAKE_INSTALL_PREFIX}/${CORVANE_LIBEXECDIR}/" unit "${unit}")
    string(REPLACE "/usr/share/" "${CMAKE_INSTALL_PREFIX}/share/" unit "${unit}")
    string(REPLACE "/etc/corvane/" "${sysconfdir}/corvane/" unit "${unit}")
    file(WRITE "${CORVANE_STAGING_DIR}/${scratch}/${name}" "${unit}")
    file(INSTALL "${CORVANE_STAGING_DIR}/${scratch}/${name}" DESTINATION "${unitdir}"
         PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endforeach()
  return()
endif()

# The configuration is the administrator's once it exists: an install never replaces it.
set(config "${sysconfdir}/corvane/corvane.xml")
if(EXISTS "$ENV{DESTDIR}${config}")
  message(STATUS "Keeping: $ENV{DESTDIR}${config}")
else()
  if(NOT EXISTS "${CORVANE_EXAMPLE_CONFIG}")
    message(FATAL_ERROR "example configuration missing: ${CORVANE_EXAMPLE_CONFIG}")
  endif()
  # It holds API tokens; the package gives it the corvane group, a plain install leaves that to
  # the administrator.
  file(INSTALL "${CORVANE_EXAMPLE_CONFIG}" DESTINATION "${sysconfdir}/corvane"
       RENAME corvane.xml PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
endif()
