# Compiler cache: used when ccache is installed (ZELVON_CCACHE=OFF turns it off). Paths below the source folder are
# hashed relative to it and the build folder is left out of the hash, so a fresh clone in another folder (as CI
# makes) reuses what earlier builds on the same machine compiled.
option(ZELVON_CCACHE "Use ccache when it is installed" ON)
find_program(ZELVON_CCACHE_PROGRAM ccache)
if(ZELVON_CCACHE AND ZELVON_CCACHE_PROGRAM AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
    set(CMAKE_CXX_COMPILER_LAUNCHER
        ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=1 CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
        ${ZELVON_CCACHE_PROGRAM})
endif()
