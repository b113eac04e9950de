# Compiler cache: ccache is used when it is installed, unless QW_CCACHE is OFF or the configure
# line names a launcher of its own. It only saves time: a build with an empty cache, or without
# ccache, is the same build.
#
# The shared precompiled headers (PrecompiledHeaders.cmake) need ccache's checks relaxed: the
# .pch settles the header's macros and __DATE__/__TIME__ and ccache hashes it as an include file,
# and it is always newer than the compile starting right after it.
option(QW_CCACHE "Compile through ccache when it is installed" ON)
find_program(QW_CCACHE_PROGRAM ccache)
set(QW_CCACHE_SLOPPINESS "pch_defines,time_macros,include_file_mtime,include_file_ctime")

foreach(lang C CXX)
  set(launcher "${CMAKE_${lang}_COMPILER_LAUNCHER}")
  if(NOT launcher AND QW_CCACHE AND QW_CCACHE_PROGRAM)
    set(launcher "${QW_CCACHE_PROGRAM}")
  endif()
  list(LENGTH launcher length)
  if(length EQUAL 1)
    get_filename_component(tool "${launcher}" NAME)
    if(tool STREQUAL "ccache")
      # Paths inside the checkout are hashed relative to it, so that another clone of the same
      # code finds its objects too.
      set(CMAKE_${lang}_COMPILER_LAUNCHER env "CCACHE_SLOPPINESS=${QW_CCACHE_SLOPPINESS}"
        "CCACHE_BASEDIR=${PROJECT_SOURCE_DIR}" CCACHE_NOHASHDIR=1 "${launcher}")
    endif()
  endif()
endforeach()

# Without a timestamp in it, a .pch taken from the cache also fits headers of a fresh checkout.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  list(APPEND CMAKE_CXX_COMPILE_OPTIONS_CREATE_PCH -Xclang -fno-pch-timestamp)
endif()
