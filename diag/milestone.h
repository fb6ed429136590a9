// The milestone log (PS3_MILESTONE_OUT): every distinct event key written once, in
// the order first seen, then count buckets per key at intervals and at exit.
#pragma once
#include <cstdarg>
#include <cstdint>

int milestone_open();
void milestone_hit(const char* key);
void milestone_vhit(const char* fmt, va_list ap);  // g_core_diag.milestone
void milestone_atexit();
// The bucket text of a hit count ("0", "1", "2-9", ... "100k+").
const char* milestone_bucket(uint32_t hits);

// Whole seconds of the monotonic clock that space the count sections (tests replace it).
extern uint64_t (*milestone_clock_s)();
