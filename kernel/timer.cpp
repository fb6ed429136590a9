// Placeholder until the timer family lands.
#include "kernel/timer.h"

void lv2_timer_install(lv2_syscall_fn*) {}
