// Placeholder until host-to-guest calls land.
#include "core/guest_call.h"

guest_call_fn g_guest_call_hook = nullptr;
uint64_t guest_call(uint32_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  return 0;
}
uint32_t guest_callback_stack(ppu_context*) { return 0xDF040000 - 256; }
void guest_callback_stack_release() {}
