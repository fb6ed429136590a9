// Host-to-guest calls: run a guest function (by OPD) on the calling host thread on
// a fresh context and a callback stack of its own. Modules use g_guest_call_hook.
#pragma once
#include <cstdint>

#include "core/ppu_context.h"

using guest_call_fn = uint64_t (*)(uint32_t opd, uint64_t a0, uint64_t a1, uint64_t a2, uint64_t a3,
                                   uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7);

uint64_t guest_call(uint32_t opd, uint64_t a0, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4,
                    uint64_t a5, uint64_t a6, uint64_t a7);
// The initial r1 of a host-to-guest call on this thread, or 0 when it can have none
// (no slot came free, or nested callbacks have used up its slot).
uint32_t guest_callback_stack(ppu_context* current);
void guest_callback_stack_release();
extern guest_call_fn g_guest_call_hook;  // null until main installs it
