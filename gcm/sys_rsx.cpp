// The graphics kernel calls are not built yet.
#include "core/syscall.h"
#include "gcm/gcm_services.h"

void sys_rsx_init() { lv2_syscall_family_register(LV2_FAMILY_RSX, nullptr); }
