# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (the -posix
# compilers: the -win32 ones lack std::thread and std::mutex in GCC 12).
#
# STEWARD_WINDOWS_DEPS names the prefix that scripts/build-windows-deps filled
# with the static libraries; it may also come from the environment.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_AR x86_64-w64-mingw32-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB x86_64-w64-mingw32-gcc-ranlib-posix CACHE FILEPATH "")

if(NOT STEWARD_WINDOWS_DEPS AND DEFINED ENV{STEWARD_WINDOWS_DEPS})
  set(STEWARD_WINDOWS_DEPS "$ENV{STEWARD_WINDOWS_DEPS}")
endif()
set(STEWARD_WINDOWS_DEPS "${STEWARD_WINDOWS_DEPS}" CACHE PATH "Prefix of the static Windows libraries")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES STEWARD_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${STEWARD_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs run through Wine's 64-bit loader (ctest, gtest discovery).
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)
