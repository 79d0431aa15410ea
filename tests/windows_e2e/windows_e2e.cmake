# End-to-end test of the Windows client against a Linux halvod and against
# the Windows halvod on loopback. scripts/windows-tests.sh starts the servers
# and passes an address in KSINST_E2E_HOST / KSINST_E2E_PORT; without them the
# tests are skipped. tests/CMakeLists.txt builds the same cases for Linux.
# Included by cmake/windows_cross.cmake at the end of the top-level
# CMakeLists.txt (Windows cross builds only).
if(KSINST_BUILD_TESTS AND NOT TARGET windows_e2e_tests)
  ksinst_add_test(windows_e2e_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/windows_e2e_test.cpp
                  LIBS ksinst)
endif()
