# Settings fixed when the program is built, written into one generated header, zelvon_build_settings.h, which is
# the only way they reach the code. Set them on the command line, for example
#   -DZELVON_DEFAULT_SERVER_ADDRESS=https://zelvon.example
#   -DZELVON_BUILT_IN_SERVER_KEYS=<key id>:<key>,<key id>:<key>
#   -DZELVON_SERVER_KEY_PINS=<key id>:<key>,<key id>:<key>
#   -DZELVON_UPDATE_BASE_URI=https://updates.example.org/zelvon
#   -DZELVON_UPDATE_RELEASE_KEYS=<base64url key>,<base64url key>
#   -DZELVON_UPDATE_INSTALLER_PUBLISHER="CN=..."
#
# Server:
#   ZELVON_DEFAULT_SERVER_ADDRESS  the address of the default server
#   ZELVON_BUILT_IN_SERVER_KEYS    the channel keys built in for the default server's host: a comma-separated
#                                  list of "<key id>:<key>" texts (22 and 43 characters of unpadded base64url)
#   ZELVON_SERVER_KEY_PINS         key pins for any server address, tried before the built-in keys (same form)
# All are empty by default: such a build has no default server and pins no key of its own.
#
# Demo: ZELVON_DEMO_MASTER_PASSWORD is the master password of the demo account, which holds sample data only and
# lives in memory.
#
# Self-update: a build without an update address and at least one release key does not update itself; that is the
# default.

set(ZELVON_DEFAULT_SERVER_ADDRESS "" CACHE STRING "Address of the default Zelvon server")
set(ZELVON_BUILT_IN_SERVER_KEYS "" CACHE STRING
    "Channel keys built in for the default server: comma-separated <key id>:<key> texts")

if(ZELVON_DEFAULT_SERVER_ADDRESS MATCHES "[\"\\\\ ]")
    message(FATAL_ERROR "ZELVON_DEFAULT_SERVER_ADDRESS must not hold quotes, backslashes or spaces")
endif()
if(NOT ZELVON_BUILT_IN_SERVER_KEYS STREQUAL "" AND ZELVON_DEFAULT_SERVER_ADDRESS STREQUAL "")
    message(FATAL_ERROR "ZELVON_BUILT_IN_SERVER_KEYS needs ZELVON_DEFAULT_SERVER_ADDRESS")
endif()
set(ZELVON_SERVER_KEY_PINS "" CACHE STRING "Key pins for any server address: comma-separated <key id>:<key> texts")
string(REPLACE "," ";" _zelvon_built_in_keys "${ZELVON_BUILT_IN_SERVER_KEYS},${ZELVON_SERVER_KEY_PINS}")
foreach(_zelvon_key IN LISTS _zelvon_built_in_keys)
    string(STRIP "${_zelvon_key}" _zelvon_key)
    if(NOT _zelvon_key STREQUAL "" AND NOT _zelvon_key MATCHES "^[A-Za-z0-9_-]+:[A-Za-z0-9_-]+$")
        message(FATAL_ERROR "Server keys: \"${_zelvon_key}\" is not a <key id>:<key> text")
    endif()
endforeach()


set(ZELVON_UPDATE_BASE_URI "" CACHE STRING
    "https address under which the update manifests are published (empty: self-update off)")
set(ZELVON_UPDATE_RELEASE_KEYS "" CACHE STRING
    "Comma-separated unpadded base64url Ed25519 public keys that sign the update manifests")
set(ZELVON_UPDATE_CHANNEL "stable" CACHE STRING "Update channel of this build")
set(ZELVON_UPDATE_INSTALL_MODE "direct" CACHE STRING "How the program is installed: direct or store")
set(ZELVON_UPDATE_INSTALLER_PUBLISHER "" CACHE STRING
    "Subject of the code-signing certificate that a downloaded Windows installer must carry")

# The program's own version record: the version text, which is the project's version (set once, in project() of the
# top CMakeLists.txt), and the build number of this build.
set(ZELVON_APP_VERSION "${PROJECT_VERSION}")
set(ZELVON_BUILD_NUMBER "1" CACHE STRING "Build number of this build (a positive decimal integer)")

# Where an installed program finds its application module: the private library folder, as a path from the folder
# of the executable, so that the installed tree may be moved as a whole (cmake --install --prefix ...).
include(GNUInstallDirs)
set(ZELVON_INSTALL_MODULE_DIR "${CMAKE_INSTALL_LIBDIR}/zelvon")
file(RELATIVE_PATH ZELVON_MODULE_FOLDER_FROM_PROGRAM "${CMAKE_INSTALL_FULL_BINDIR}"
     "${CMAKE_INSTALL_FULL_LIBDIR}/zelvon")

set(ZELVON_DEMO_MASTER_PASSWORD "Demo-Vault-Lantern-42" CACHE STRING "Master password of the in-memory demo account")

foreach(setting ZELVON_DEMO_MASTER_PASSWORD ZELVON_UPDATE_BASE_URI ZELVON_UPDATE_RELEASE_KEYS ZELVON_UPDATE_CHANNEL ZELVON_UPDATE_INSTALL_MODE
                ZELVON_UPDATE_INSTALLER_PUBLISHER ZELVON_APP_VERSION ZELVON_BUILD_NUMBER)
    if(${setting} MATCHES "\\)zelvon\"")
        message(FATAL_ERROR "${setting} must not contain the text )zelvon\"")
    endif()
endforeach()

set(ZELVON_GENERATED_DIR ${PROJECT_BINARY_DIR}/generated)
configure_file(${CMAKE_CURRENT_LIST_DIR}/zelvon_build_settings.h.in ${ZELVON_GENERATED_DIR}/zelvon_build_settings.h
               @ONLY)
include_directories(${ZELVON_GENERATED_DIR})
