# Server settings fixed when the program is built, written into a generated header of zelvon_core.
#
#   ZELVON_DEFAULT_SERVER_ADDRESS  the address of the default server, e.g. https://zelvon.example
#   ZELVON_BUILT_IN_SERVER_KEYS    the channel keys built in for the default server's host: a comma-separated
#                                  list of "<key id>:<key>" texts (22 and 43 characters of unpadded base64url)
#
# Both are empty by default: such a build has no default server and pins no key of its own.

set(ZELVON_DEFAULT_SERVER_ADDRESS "" CACHE STRING "Address of the default Zelvon server")
set(ZELVON_BUILT_IN_SERVER_KEYS "" CACHE STRING
    "Channel keys built in for the default server: comma-separated <key id>:<key> texts")

if(ZELVON_DEFAULT_SERVER_ADDRESS MATCHES "[\"\\\\ ]")
    message(FATAL_ERROR "ZELVON_DEFAULT_SERVER_ADDRESS must not hold quotes, backslashes or spaces")
endif()
if(NOT ZELVON_BUILT_IN_SERVER_KEYS STREQUAL "" AND ZELVON_DEFAULT_SERVER_ADDRESS STREQUAL "")
    message(FATAL_ERROR "ZELVON_BUILT_IN_SERVER_KEYS needs ZELVON_DEFAULT_SERVER_ADDRESS")
endif()
string(REPLACE "," ";" _zelvon_built_in_keys "${ZELVON_BUILT_IN_SERVER_KEYS}")
foreach(_zelvon_key IN LISTS _zelvon_built_in_keys)
    string(STRIP "${_zelvon_key}" _zelvon_key)
    if(NOT _zelvon_key STREQUAL "" AND NOT _zelvon_key MATCHES "^[A-Za-z0-9_-]+:[A-Za-z0-9_-]+$")
        message(FATAL_ERROR "ZELVON_BUILT_IN_SERVER_KEYS: \"${_zelvon_key}\" is not a <key id>:<key> text")
    endif()
endforeach()

set(ZELVON_GENERATED_DIR ${PROJECT_BINARY_DIR}/generated)
configure_file(${CMAKE_CURRENT_LIST_DIR}/zelvon_server_settings.h.in ${ZELVON_GENERATED_DIR}/zelvon_server_settings.h
               @ONLY)
target_include_directories(zelvon_core PUBLIC ${ZELVON_GENERATED_DIR})
