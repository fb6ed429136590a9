// LV2 timers: periodic event sources. Each running timer pushes one event per
// period into its connected queue from an "lv2 timer" host thread.
#pragma once
#include "core/syscall.h"

constexpr uint32_t kTimerSlots = 64;

// Clears the 64 timers (stopping running ones) and stores the timer family's rows.
void lv2_timer_install(lv2_syscall_fn* table);

uint64_t sys_timer_create(ppu_context* ctx);                  // 70
uint64_t sys_timer_destroy(ppu_context* ctx);                 // 71
uint64_t sys_timer_start(ppu_context* ctx);                   // 73
uint64_t sys_timer_stop(ppu_context* ctx);                    // 74
uint64_t sys_timer_connect_event_queue(ppu_context* ctx);     // 75
uint64_t sys_timer_disconnect_event_queue(ppu_context* ctx);  // 76
