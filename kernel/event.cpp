// Placeholder until the event-queue family lands.
#include "core/syscall.h"
#include "kernel/event.h"

// Stubs that report failure: a send answers 0xFFFFFFFF, a find answers 0, and the rest have no
// effect.
uint32_t lv2_event_queue_send(uint32_t, uint64_t, uint64_t, uint64_t, uint64_t) { return 0xFFFFFFFFu; }
uint32_t lv2_event_queue_find(uint64_t) { return 0; }
void lv2_event_queue_cancel(uint32_t) {}
void lv2_event_queue_uncancel(uint32_t) {}
void lv2_install_event_syscalls(lv2_syscall_fn*) {}
