// The diagnostic threads beside the game: the freeze watchdog, the host sampler
// (VESK_HOST_SAMPLE), the SPURS instance dump (VESK_SPURS_DUMP) and the policy-module
// watch. The steps are callable on their own, with the clock passed in.
#pragma once
#include <cstdint>

struct freeze_watch {
  uint32_t reports;
  uint64_t next_report;  // 0: none pending
  uint32_t last_flips;
  uint64_t flip_since;
  uint32_t last_beats;
  uint64_t beat_since;
};
// One check of the watchdog at now (ms): prints the report or the "over" line when due.
void freeze_watchdog_check(freeze_watch* w, uint64_t now);

// Reads "<start s>:<seconds>:<file>"; false for a malformed, negative or non-finite one.
bool host_sample_parse(const char* text, double* start_s, double* seconds, char* path, unsigned path_size);
// The sampler's start delay in microseconds for start_s seconds, at most 2^63.
uint64_t host_sample_delay_us(double start_s);

// Prints the instance at a once, read through the report peek.
void spurs_dump_once(uint32_t a);

// Watches the module at m for span_ms, every step_ms (60 s and 10 ms in the thread).
void spurs_pm_watch_for(uint32_t m, uint32_t length, uint32_t span_ms, uint32_t step_ms);
