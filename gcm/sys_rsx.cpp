// The graphics kernel calls are not built yet.
#include "core/syscall.h"

void sys_rsx_init(lv2_syscall_fn*) {}
