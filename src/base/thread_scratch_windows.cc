#include <windows.h>

#include "base/thread_scratch.h"

namespace tessaro::base::sys {

unsigned long NewScratchSlot(void (*destroy)(void*)) {
  // The callback convention is the only one on 64-bit Windows.
  return FlsAlloc(reinterpret_cast<PFLS_CALLBACK_FUNCTION>(destroy));
}

void* ScratchValue(unsigned long slot) { return FlsGetValue(slot); }

void SetScratchValue(unsigned long slot, void* value) { FlsSetValue(slot, value); }

}  // namespace tessaro::base::sys
