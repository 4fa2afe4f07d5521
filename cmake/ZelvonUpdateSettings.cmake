# Self-update settings, fixed when the program is built. Set them on the command line, for example
#   -DZELVON_UPDATE_BASE_URI=https://updates.example.org/zelvon
#   -DZELVON_UPDATE_RELEASE_KEYS=<base64url key>,<base64url key>
#   -DZELVON_UPDATE_INSTALLER_PUBLISHER="CN=..."
# A build without a base address and at least one release key does not update itself; that is the default.
# The values reach the code only through the generated header zelvon_update_settings.h.

set(ZELVON_UPDATE_BASE_URI "" CACHE STRING
    "https address under which the update manifests are published (empty: self-update off)")
set(ZELVON_UPDATE_RELEASE_KEYS "" CACHE STRING
    "Comma-separated unpadded base64url Ed25519 public keys that sign the update manifests")
set(ZELVON_UPDATE_CHANNEL "stable" CACHE STRING "Update channel of this build")
set(ZELVON_UPDATE_INSTALL_MODE "direct" CACHE STRING "How the program is installed: direct or store")
set(ZELVON_UPDATE_INSTALLER_PUBLISHER "" CACHE STRING
    "Subject of the code-signing certificate that a downloaded Windows installer must carry")

# The program's own version record: the version text and the build number of this build.
set(ZELVON_APP_VERSION "${PROJECT_VERSION}" CACHE STRING "Version text of this build")
set(ZELVON_BUILD_NUMBER "1" CACHE STRING "Build number of this build (a positive decimal integer)")

foreach(setting ZELVON_UPDATE_BASE_URI ZELVON_UPDATE_RELEASE_KEYS ZELVON_UPDATE_CHANNEL ZELVON_UPDATE_INSTALL_MODE
                ZELVON_UPDATE_INSTALLER_PUBLISHER ZELVON_APP_VERSION ZELVON_BUILD_NUMBER)
    if(${setting} MATCHES "\\)zelvon\"")
        message(FATAL_ERROR "${setting} must not contain the text )zelvon\"")
    endif()
endforeach()

configure_file(${PROJECT_SOURCE_DIR}/src/core/updates/zelvon_update_settings.h.in
               ${PROJECT_BINARY_DIR}/generated/zelvon_update_settings.h @ONLY)
include_directories(${PROJECT_BINARY_DIR}/generated)
