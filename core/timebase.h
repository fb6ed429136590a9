// The guest's 79.8 MHz time base, microsecond deadlines and the sleep and time calls.
#pragma once
#include <cstdint>

#include "core/ppu_context.h"

constexpr uint64_t kTimeBaseHz = 79800000;

uint64_t guest_time_base();
int64_t lv2_deadline_from_us(uint64_t us);
bool lv2_deadline_passed(int64_t deadline);
// Microseconds until the deadline (0 when passed), for host waits.
uint64_t lv2_deadline_remaining_us(int64_t deadline);

// The time-zone and summer-time words of system call 144 at a given moment
// (minutes east of UTC, and the summer-time offset while it is in force).
bool lv2_time_zone_words(int64_t unix_seconds, int32_t* zone_min, int32_t* summer_min);

uint64_t sys_timer_usleep(ppu_context* ctx);  // 141
uint64_t sys_timer_sleep(ppu_context* ctx);
uint64_t sys_time_get_timezone(ppu_context* ctx);
uint64_t sys_time_get_current_time(ppu_context* ctx);
uint64_t sys_time_get_timebase_frequency(ppu_context* ctx);
