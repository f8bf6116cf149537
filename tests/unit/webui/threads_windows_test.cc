// processThreadCount on Windows: the threads of this process in a snapshot of
// the system's.
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <cstddef>

#include "http_server_fixture.h"

namespace tessaro::webui {

size_t processThreadCount() {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return 0;
  size_t n = 0;
  THREADENTRY32 e{};
  e.dwSize = sizeof e;
  for (BOOL ok = Thread32First(snap, &e); ok; ok = Thread32Next(snap, &e)) {
    if (e.th32OwnerProcessID == GetCurrentProcessId()) ++n;
  }
  CloseHandle(snap);
  return n;
}

}  // namespace tessaro::webui
