# Cross build for 64-bit Windows with Debian's mingw-w64 (posix thread model,
# package g++-mingw-w64-x86-64-posix). Programs run here under the wine64
# loader, which CTest uses as the emulator.
#
# Only the target's own sysroot is searched for libraries, headers and
# packages; programs (flatc, wine) come from the host. Header-only host
# libraries reach the build through cmake/windows_cross.cmake, never by
# putting the host's include folder on the cross compiler's path.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KSINST_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KSINST_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KSINST_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KSINST_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${KSINST_MINGW_TRIPLE})
# Prefixes a project names in CMAKE_PREFIX_PATH (an installed ksinst, say)
# hold target files too: searched as roots of their own, so that
# find_package(ksinst CONFIG) and the import libraries under them are found.
foreach(prefix IN LISTS CMAKE_PREFIX_PATH)
  list(APPEND CMAKE_FIND_ROOT_PATH ${prefix})
endforeach()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs run under Wine; an explicit -DCMAKE_CROSSCOMPILING_EMULATOR wins.
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(KSINST_WINE64 NAMES wine64 PATHS /usr/lib/wine /usr/lib64/wine NO_DEFAULT_PATH)
  if(NOT KSINST_WINE64)
    find_program(KSINST_WINE64 NAMES wine64 wine)
  endif()
  if(KSINST_WINE64)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${KSINST_WINE64})
  endif()
endif()

# Project-side settings of the cross build (GoogleTest from source, header-only
# dependencies, output folders, runtime DLLs), run right after project().
set(CMAKE_PROJECT_ksinst_INCLUDE ${CMAKE_CURRENT_LIST_DIR}/windows_cross.cmake)
