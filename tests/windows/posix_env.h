// setenv and unsetenv for the unit tests of the Windows tree, which set
// variables the way the Linux tests do; the C runtime of Windows has
// _putenv_s instead. Test code only.
#pragma once

#include <stdlib.h>

inline int setenv(const char* name, const char* value, int overwrite) {
  if (!overwrite && getenv(name) != nullptr) return 0;
  // An empty value would remove the variable; a space keeps it set.
  return _putenv_s(name, value[0] == '\0' ? " " : value) == 0 ? 0 : -1;
}

inline int unsetenv(const char* name) { return _putenv_s(name, "") == 0 ? 0 : -1; }
