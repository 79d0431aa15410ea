# Install rules and the package a consumer finds: `cmake --install` lays out,
# in the GNU layout (GNUInstallDirs),
#   lib/ (Windows: bin/ for the DLLs)  libksinst, libhalvo, libsimkernel, versioned
#   bin/                               halvod, halvoctl, instsim (where built)
#   include/ksinst/                    the public headers, flat, so that a
#                                      component writes #include "KsInstClient.h"
#   lib/cmake/ksinst/                  ksinstConfig.cmake: find_package(ksinst CONFIG)
#                                      gives ksinst::ksinst, ksinst::halvo,
#                                      ksinst::simkernel, ksinst::native
#   lib/pkgconfig/ksinst.pc            the same for pkg-config
# Included at the end of the top-level CMakeLists.txt, once every target exists.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KSINST_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/ksinst)
set(KSINST_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/ksinst)

# Versioned shared libraries: libksinst.so.0 -> libksinst.so.0.1.0. The
# interface may change at every minor release before 1.0, so the soname
# carries major and minor.
set(KSINST_SOVERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
set_target_properties(ksinst halvo simkernel PROPERTIES
  VERSION ${PROJECT_VERSION} SOVERSION ${KSINST_SOVERSION})

# The targets' public include folders are source folders of this tree; in an
# installed tree all of them are include/ksinst. Each BUILD_INTERFACE keeps the
# build as it was.
function(ksinst_installed_includes target)
  get_target_property(dirs ${target} INTERFACE_INCLUDE_DIRECTORIES)
  set(wrapped)
  foreach(dir IN LISTS dirs)
    list(APPEND wrapped "$<BUILD_INTERFACE:${dir}>")
  endforeach()
  list(APPEND wrapped "$<INSTALL_INTERFACE:${KSINST_INSTALL_INCLUDEDIR}>")
  set_property(TARGET ${target} PROPERTY INTERFACE_INCLUDE_DIRECTORIES "${wrapped}")
endfunction()
foreach(target ksinst halvo simkernel)
  ksinst_installed_includes(${target})
endforeach()

# The library author's header alone: a native library includes
# halvo_native.h and links nothing of ours.
add_library(ksinst_native_header INTERFACE)
set_target_properties(ksinst_native_header PROPERTIES EXPORT_NAME native)
target_include_directories(ksinst_native_header INTERFACE
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
  $<INSTALL_INTERFACE:${KSINST_INSTALL_INCLUDEDIR}>)
add_library(ksinst::native ALIAS ksinst_native_header)

install(TARGETS ksinst halvo simkernel ksinst_native_header
  EXPORT ksinstTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})

# An installed tree finds its own libraries wherever it is put: programs in
# bin/ look in ../lib, the libraries beside themselves.
if(UNIX AND NOT APPLE)
  file(RELATIVE_PATH KSINST_BIN_TO_LIB /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${CMAKE_INSTALL_LIBDIR})
  set_target_properties(ksinst halvo simkernel PROPERTIES INSTALL_RPATH "$ORIGIN")
  foreach(program halvod halvoctl instsim)
    if(TARGET ${program})
      set_target_properties(${program} PROPERTIES INSTALL_RPATH "$ORIGIN/${KSINST_BIN_TO_LIB}")
    endif()
  endforeach()
endif()

# Programs, where this build makes them (the Windows build has halvod only;
# instsim needs yaml-cpp, halvoctl the server's driver and ".xol" hosts).
foreach(program halvod halvoctl instsim)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

# Windows: the toolchain's runtime DLLs, which the project DLLs need beside
# them (the C++ runtime stays shared; see cmake/windows_cross.cmake), and
# halvod.exe's yaml-cpp and libffi DLLs with their licences.
if(DEFINED KSINST_WINDOWS_BIN_DIR)
  foreach(dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
    install(FILES ${KSINST_WINDOWS_BIN_DIR}/${dll} DESTINATION ${CMAKE_INSTALL_BINDIR})
  endforeach()
  if(TARGET halvod)
    install(FILES ${KSINST_WINDOWS_DEPS_RUNTIME} DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endif()

# The public headers: what a component or a library author includes by bare
# name. Listed, so that nothing private slips in.
install(FILES
  ${PROJECT_SOURCE_DIR}/link/ElementIterator.h
  ${PROJECT_SOURCE_DIR}/link/Iterator.h
  ${PROJECT_SOURCE_DIR}/link/KsInstClient.h
  ${PROJECT_SOURCE_DIR}/link/KsUtilities.h
  ${PROJECT_SOURCE_DIR}/link/ksinst_export.h
  ${PROJECT_SOURCE_DIR}/invoke/ArrayValueIterator.h
  ${PROJECT_SOURCE_DIR}/invoke/KsMethodInterface.h
  ${PROJECT_SOURCE_DIR}/invoke/ResultIterator.h
  ${PROJECT_SOURCE_DIR}/values/Array.h
  ${PROJECT_SOURCE_DIR}/values/KsInstParser.h
  ${PROJECT_SOURCE_DIR}/contracts/halvo/ArgResultInterface.h
  ${PROJECT_SOURCE_DIR}/contracts/halvo/ElementInterface.h
  ${PROJECT_SOURCE_DIR}/contracts/halvo/HalvoClient.h
  ${PROJECT_SOURCE_DIR}/contracts/halvo/HalvoProxy.h
  ${PROJECT_SOURCE_DIR}/contracts/halvo/HalvoValue.h
  ${PROJECT_SOURCE_DIR}/contracts/halvo/MethodInterface.h
  ${PROJECT_SOURCE_DIR}/contracts/halvo/halvo_export.h
  ${PROJECT_SOURCE_DIR}/contracts/kernel/Complex.h
  ${PROJECT_SOURCE_DIR}/contracts/kernel/Fix.h
  ${PROJECT_SOURCE_DIR}/contracts/kernel/Matrix.h
  ${PROJECT_SOURCE_DIR}/contracts/kernel/Message.h
  ${PROJECT_SOURCE_DIR}/contracts/kernel/PortHole.h
  ${PROJECT_SOURCE_DIR}/contracts/kernel/State.h
  ${PROJECT_SOURCE_DIR}/contracts/kernel/StringList.h
  ${PROJECT_SOURCE_DIR}/contracts/kernel/simkernel_export.h
  ${PROJECT_SOURCE_DIR}/include/halvo_native.h
  DESTINATION ${KSINST_INSTALL_INCLUDEDIR})

install(EXPORT ksinstTargets
  NAMESPACE ksinst::
  FILE ksinstTargets.cmake
  DESTINATION ${KSINST_INSTALL_CMAKEDIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/ksinstConfig.cmake.in
  ${CMAKE_BINARY_DIR}/ksinstConfig.cmake
  INSTALL_DESTINATION ${KSINST_INSTALL_CMAKEDIR}
  PATH_VARS KSINST_INSTALL_INCLUDEDIR)
# 0.x: only the same minor release answers a request for a version.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/ksinstConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/ksinstConfig.cmake ${CMAKE_BINARY_DIR}/ksinstConfigVersion.cmake
  DESTINATION ${KSINST_INSTALL_CMAKEDIR})

# pkg-config: the prefix is found from the .pc file's own place, so the tree
# may be installed with `cmake --install --prefix` anywhere, or moved.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  message(FATAL_ERROR "ksinst.pc wants CMAKE_INSTALL_LIBDIR and CMAKE_INSTALL_INCLUDEDIR "
                      "relative to the prefix")
endif()
file(RELATIVE_PATH KSINST_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" KSINST_PC_TO_PREFIX "${KSINST_PC_TO_PREFIX}")
set(KSINST_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
set(KSINST_PC_INCLUDEDIR "\${prefix}/${KSINST_INSTALL_INCLUDEDIR}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/ksinst.pc.in ${CMAKE_BINARY_DIR}/ksinst.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/ksinst.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR} FILES_MATCHING PATTERN "*.md" PATTERN "guide" EXCLUDE)
