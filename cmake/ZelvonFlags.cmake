# The one place that sets compiler and linker flags for every target.

set(CMAKE_POSITION_INDEPENDENT_CODE ON)
include(CheckPIESupported)
check_pie_supported()

add_compile_options(-Wall -Wextra -Wpedantic -fstack-protector-strong)
if(ZELVON_WERROR)
    add_compile_options(-Werror)
endif()

# Full RELRO for everything we link.
add_link_options(-Wl,-z,relro,-z,now)

# lld links several times faster than the system linker, and every test program links the whole core.
include(CheckLinkerFlag)
check_linker_flag(CXX "-fuse-ld=lld" ZELVON_HAVE_LLD)
if(ZELVON_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
endif()

if(ZELVON_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
else()
    # _FORTIFY_SOURCE needs optimisation and does not mix well with ASan.
    add_compile_options("$<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>")
endif()

if(ZELVON_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        message(FATAL_ERROR "ZELVON_FUZZ needs clang (CMAKE_CXX_COMPILER=clang++)")
    endif()
    # clang 14 cannot build the function-type check into coroutines ("Cannot represent a difference across
    # sections"), so that one check is off in the fuzz build.
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
endif()

# Qt's own hygiene switches: no implicit ASCII casts into QString, no foreach keyword.
add_compile_definitions(QT_NO_CAST_FROM_ASCII QT_NO_CAST_TO_ASCII QT_NO_KEYWORDS QT_NO_FOREACH
                        QT_DISABLE_DEPRECATED_BEFORE=0x060400)
