# The unit tests of the Windows build, run under Wine by ctest (the toolchain
# file names Wine as CMAKE_CROSSCOMPILING_EMULATOR). Included by
# tests/CMakeLists.txt, which stops after the shared helpers on Windows: the
# end-to-end tests are driven from Linux by scripts/test-windows.
target_compile_options(steward_testsupport PUBLIC -include ${PROJECT_SOURCE_DIR}/tests/support/windows/posix_env.h)
