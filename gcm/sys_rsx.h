// sys_rsx: the RSX driver's system calls (the family of slots 666-677) and
// the user-command path the command-buffer drain calls for each user-command method.
#pragma once
#include <atomic>
#include <cstdint>

#include "core/syscall.h"

extern const lv2_syscall_family sys_rsx_family;

extern bool sys_rsx_driver_ready;  // the driver-information record was set up (once)
// The gcm ISR event queue, 0 = none; set on a guest thread, read by the drain.
extern std::atomic<uint32_t> sys_rsx_isr_qid;
// Stores the argument at driver information + 0x12CC and, while the guest has a user
// handler (bit 0x80 of the handler word at + 0x12C0), wakes its interrupt thread.
void sys_rsx_user_command(uint32_t arg);
