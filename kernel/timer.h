// LV2 timers: each running timer pushes events into its queue from a host thread.
#pragma once
#include "core/syscall.h"

// Clears the 64 timers and fills slots 70, 71, 73, 74, 75 and 76.
void lv2_timer_install(lv2_syscall_fn* table);
