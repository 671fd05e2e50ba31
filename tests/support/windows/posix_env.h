// setenv and unsetenv for the tests of the Windows build (the C runtime has
// _putenv_s only). Included into every test file by cmake/WindowsTests.cmake.
#pragma once

#include <stdlib.h>

inline int setenv(const char* name, const char* value, int overwrite) {
  if (!overwrite && getenv(name) != nullptr) return 0;
  // Windows keeps no empty variables: "" removes it, which the code reads
  // as empty (getenv gives nothing either way).
  return _putenv_s(name, value);
}

inline int unsetenv(const char* name) { return _putenv_s(name, ""); }
