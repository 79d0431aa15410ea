# Settings of the Windows cross build, included right after project(ksinst)
# by cmake/toolchain-mingw64.cmake (CMAKE_PROJECT_ksinst_INCLUDE).
#
# - every .exe and .dll lands in bin/, with the toolchain's runtime DLLs, so a
#   test finds the project DLLs beside it (under Wine and on Windows alike);
# - header-only host libraries (Asio, FlatBuffers) come through a build-local
#   folder that links only their own headers;
# - yaml-cpp and libffi come from a prefix of cross-built Debian sources;
# - GoogleTest is built for the target from Debian's googletest sources and
#   answers find_package(GTest) with GTest::gtest, GTest::gtest_main, ....
if(NOT CMAKE_CROSSCOMPILING OR NOT WIN32)
  return()
endif()

# One folder for programs and DLLs (a DLL is a runtime artifact on Windows);
# import libraries (.dll.a) go to lib/.
set(KSINST_WINDOWS_BIN_DIR ${CMAKE_BINARY_DIR}/bin)
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${KSINST_WINDOWS_BIN_DIR})
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${KSINST_WINDOWS_BIN_DIR})
set(CMAKE_ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
# Windows names: halvo.dll, not MinGW's libhalvo.dll (import library stays
# libhalvo.dll.a, which -lhalvo finds).
set(CMAKE_SHARED_LIBRARY_PREFIX "")
set(CMAKE_SHARED_MODULE_PREFIX "")

# The C++ runtime stays shared: the project DLLs pass std::string and
# exceptions to each other, which wants one libstdc++ for the whole process.
file(MAKE_DIRECTORY ${KSINST_WINDOWS_BIN_DIR})
foreach(dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
                  OUTPUT_VARIABLE dll_path OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${dll_path}" OR NOT EXISTS "${dll_path}")
    message(FATAL_ERROR "cross toolchain has no ${dll} (got '${dll_path}')")
  endif()
  file(COPY ${dll_path} DESTINATION ${KSINST_WINDOWS_BIN_DIR})
endforeach()

# Windows 10 API level for every file alike (Asio needs at least this; one
# value everywhere keeps the Windows headers' declarations identical).
add_compile_definitions(_WIN32_WINNT=0x0A00)

# Header-only host libraries: a folder holding links to exactly their headers,
# put on the target's find root so find_path()/find_file() see it, and on the
# include path of every target. The host's /usr/include itself never is.
set(KSINST_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${KSINST_HOST_HEADERS}/include)
foreach(entry asio asio.hpp flatbuffers)
  if(NOT EXISTS /usr/include/${entry})
    message(FATAL_ERROR "/usr/include/${entry} missing: install libasio-dev and libflatbuffers-dev")
  endif()
  file(CREATE_LINK /usr/include/${entry} ${KSINST_HOST_HEADERS}/include/${entry} SYMBOLIC)
endforeach()
list(APPEND CMAKE_FIND_ROOT_PATH ${KSINST_HOST_HEADERS})
include_directories(SYSTEM ${KSINST_HOST_HEADERS}/include)

# yaml-cpp and libffi for the target (the driver and ".xol" hosts, --config),
# cross-built from Debian's source packages by scripts/windows-deps.sh into a
# prefix under build/, which this runs at every configure: a stamp per
# version makes it a no-op once the installed versions are built. The prefix
# is a find root of its own; pkg-config sees only its .pc files, never the
# host's.
set(KSINST_WINDOWS_DEPS ${PROJECT_SOURCE_DIR}/build/windows-deps/prefix
    CACHE PATH "yaml-cpp and libffi cross-built for the target")
execute_process(COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/windows-deps.sh
                        --prefix ${KSINST_WINDOWS_DEPS}
                RESULT_VARIABLE deps_result)
if(NOT deps_result EQUAL 0)
  message(FATAL_ERROR "scripts/windows-deps.sh failed (${deps_result})")
endif()
list(APPEND CMAKE_FIND_ROOT_PATH ${KSINST_WINDOWS_DEPS})
set(ENV{PKG_CONFIG_LIBDIR} ${KSINST_WINDOWS_DEPS}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
# Their DLLs beside the programs, each with its licence and Debian's
# copyright file (installed with halvod.exe too: cmake/install.cmake).
file(GLOB KSINST_WINDOWS_DEPS_RUNTIME ${KSINST_WINDOWS_DEPS}/bin/*.dll
     ${KSINST_WINDOWS_DEPS}/bin/*.txt)
file(COPY ${KSINST_WINDOWS_DEPS_RUNTIME} DESTINATION ${KSINST_WINDOWS_BIN_DIR})

# GoogleTest for the target, from the sources Debian installs.
if(KSINST_BUILD_TESTS OR NOT DEFINED KSINST_BUILD_TESTS)
  set(KSINST_GTEST_SOURCE_DIR /usr/src/googletest
      CACHE PATH "GoogleTest sources built for the cross target")
  if(NOT EXISTS ${KSINST_GTEST_SOURCE_DIR}/CMakeLists.txt)
    message(FATAL_ERROR "no GoogleTest sources in ${KSINST_GTEST_SOURCE_DIR}: install googletest")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  include(FetchContent)
  # SOURCE_DIR alone: nothing is downloaded. OVERRIDE_FIND_PACKAGE makes the
  # project's find_package(GTest) take these targets.
  FetchContent_Declare(GTest SOURCE_DIR ${KSINST_GTEST_SOURCE_DIR} OVERRIDE_FIND_PACKAGE)
  FetchContent_MakeAvailable(GTest)
  foreach(lib gtest gtest_main gmock gmock_main)
    if(TARGET ${lib} AND NOT TARGET GTest::${lib})
      add_library(GTest::${lib} ALIAS ${lib})
    endif()
  endforeach()
endif()

# The Windows end-to-end test, defined at the end of the top-level
# CMakeLists.txt, when the test helpers and the project's targets exist.
cmake_language(DEFER CALL include ${PROJECT_SOURCE_DIR}/tests/windows_e2e/windows_e2e.cmake)
