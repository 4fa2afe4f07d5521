# What `cmake --install` puts where (GNU install folders under CMAKE_INSTALL_PREFIX): the runner on the search path,
# the application module in a private library folder that the runner finds from its own folder, the desktop
# entry, the AppStream metadata and the icons under the application id, the uhid module's load file, and the
# security key's helper with its systemd units when the build has them. The installed tree may be moved as a
# whole: `cmake --install build --prefix /tmp/x` gives a program that runs as /tmp/x/bin/zelvon.
#
# Nothing here gives a user access to /dev/uhid: the helper makes the device for the active session's user alone.

set(ZELVON_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging/linux)
set(ZELVON_APPLICATION_ID com.zelvon.Zelvon)
set(ZELVON_ICON_SIZES 16 22 24 32 48 64 128 256 512)

install(TARGETS zelvon RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# A library that only the runner opens: not executable, as shared libraries are installed on Debian.
install(TARGETS zelvon_app LIBRARY DESTINATION ${ZELVON_INSTALL_MODULE_DIR}
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

install(FILES ${ZELVON_PACKAGING_DIR}/${ZELVON_APPLICATION_ID}.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${ZELVON_PACKAGING_DIR}/${ZELVON_APPLICATION_ID}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${ZELVON_PACKAGING_DIR}/icons/${ZELVON_APPLICATION_ID}.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
foreach(size IN LISTS ZELVON_ICON_SIZES)
    install(FILES ${ZELVON_PACKAGING_DIR}/icons/${size}x${size}/${ZELVON_APPLICATION_ID}.png
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()

# Loads the kernel's uhid module at start-up (systemd-modules-load reads lib/modules-load.d under the prefix).
install(FILES ${ZELVON_PACKAGING_DIR}/zelvon-uhid.conf DESTINATION lib/modules-load.d)

# The security key's helper, a small root service started by systemd through its socket, with its units in the
# system unit folder under the prefix (never /etc). A unit file ending in .in is first filled in with the
# install folders (@CMAKE_INSTALL_FULL_LIBEXECDIR@ and the like).
if(TARGET zelvon-uhid-helper)
    install(TARGETS zelvon-uhid-helper RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/zelvon)
endif()
file(GLOB ZELVON_SYSTEMD_UNITS CONFIGURE_DEPENDS ${ZELVON_PACKAGING_DIR}/systemd/*)
set(ZELVON_INSTALLED_UNITS "")
foreach(unit IN LISTS ZELVON_SYSTEMD_UNITS)
    get_filename_component(name ${unit} NAME)
    if(name MATCHES "\\.in$")
        string(REGEX REPLACE "\\.in$" "" name ${name})
        configure_file(${unit} ${PROJECT_BINARY_DIR}/systemd/${name} @ONLY)
        set(unit ${PROJECT_BINARY_DIR}/systemd/${name})
    endif()
    install(FILES ${unit} DESTINATION lib/systemd/system)
    list(APPEND ZELVON_INSTALLED_UNITS ${name})
endforeach()

install(FILES ${ZELVON_PACKAGING_DIR}/debian/copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/zelvon)
