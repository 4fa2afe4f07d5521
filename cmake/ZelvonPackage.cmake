# The Debian package, made by CPack from what cmake/ZelvonInstall.cmake installs:
#   cpack -G DEB --config build/CPackConfig.cmake
# scripts/package.sh makes the release package from a fresh Release build; the package test
# (tests/packaging/) makes one from the build at hand. Dependencies come from the binaries (dpkg-shlibdeps); the
# maintainer scripts load the uhid module and enable the security key helper's socket when the package holds it,
# and undo exactly that on removal.

set(ZELVON_PACKAGE_MAINTAINER "Zelvon developers <packaging@zelvon.example>" CACHE STRING
    "Maintainer of the Debian package: name and address")
set(ZELVON_PACKAGE_RELEASE "1" CACHE STRING "Debian revision of the package (the part after the version)")

# Debian's changelog, compressed as Debian keeps it (gzip -9, no name or time in the header).
set(ZELVON_DEB_CHANGELOG ${ZELVON_PACKAGING_DIR}/debian/changelog)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ZELVON_DEB_CHANGELOG})
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/packaging)
execute_process(COMMAND gzip -9 -n -c ${ZELVON_DEB_CHANGELOG}
                OUTPUT_FILE ${PROJECT_BINARY_DIR}/packaging/changelog.Debian.gz RESULT_VARIABLE ZELVON_GZIP_RESULT)
if(NOT ZELVON_GZIP_RESULT EQUAL 0)
    message(FATAL_ERROR "gzip could not compress ${ZELVON_DEB_CHANGELOG}")
endif()
install(FILES ${PROJECT_BINARY_DIR}/packaging/changelog.Debian.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/zelvon)

# The maintainer scripts, told which units the package holds.
set(ZELVON_DEB_SOCKET_UNIT "")
if("zelvon-uhid.socket" IN_LIST ZELVON_INSTALLED_UNITS)
    set(ZELVON_DEB_SOCKET_UNIT "zelvon-uhid.socket")
endif()
# Stopped on removal: every unit but templates (their instances end with the socket's connections), as debhelper.
set(ZELVON_DEB_STOPPED_UNITS ${ZELVON_INSTALLED_UNITS})
list(FILTER ZELVON_DEB_STOPPED_UNITS EXCLUDE REGEX "@\\.")
list(JOIN ZELVON_DEB_STOPPED_UNITS " " ZELVON_DEB_UNITS)
set(ZELVON_DEB_SCRIPTS "")
foreach(script postinst prerm postrm)
    configure_file(${ZELVON_PACKAGING_DIR}/debian/${script}.in ${PROJECT_BINARY_DIR}/packaging/${script} @ONLY)
    list(APPEND ZELVON_DEB_SCRIPTS ${PROJECT_BINARY_DIR}/packaging/${script})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zelvon)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Zelvon developers")
set(CPACK_PACKAGE_CONTACT "${ZELVON_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${ZELVON_PACKAGE_RELEASE})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ZELVON_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The toolkit's Wayland platform, so that a Wayland session shows the window under its desktop entry; without it
# the program runs through XWayland.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qt6-wayland")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "password manager for individuals and teams
Zelvon keeps logins, SSH keys, API keys, notes, authenticator codes and
passkeys in vaults that are encrypted and decrypted on the user's devices
only. Organizations share group vaults with signed member lists, approval
rules and recovery. Around the vault it opens SSH terminals and file
transfers, offers a security key to the browsers, imports the exports of
other password managers and checks passwords for weakness and breaches.")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${ZELVON_DEB_SCRIPTS})
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
