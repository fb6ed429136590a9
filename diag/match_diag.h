// Match-time diagnostics: the position scan and the memory dumps, over the readable
// committed guest ranges below 1 GiB, and the write watch on up to four guest words.
// The entry points the game layer calls are in diag/diag.h.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "host/memory.h"

struct guest_region {
  uint32_t offset, size;
};
// Runs of committed granules from 0x10000 up to 1 GiB, less no-access pages.
std::vector<guest_region> match_regions();
// The dump name of a gate file's text: trailing spaces and line ends stripped; "gate"
// when nothing is left or the text holds a path separator.
void mem_dump_gate_name(const char* text, char* out, unsigned size);
// Writes path through fill under a temporary name, then moves it into place (logs/ is
// made when missing); false when it could not be made or fill answered false.
bool match_write_file(const std::string& path, bool (*fill)(FILE*, void*), void* arg);
// The scan's comparison pass over one region of n snapshots (their ticks alongside):
// answers the words listed, each printed to out (when not null) at base + offset.
uint64_t pos_scan_compare(const uint8_t* const* snap, uint32_t n, const uint32_t* ticks, uint32_t base,
                          uint32_t size, FILE* out);

// The write watch's trap handler at the head of the fault chain: counts the writing
// instruction of a watched word.
host_fault_answer write_watch_veh(host_fault* f);
// How a thread gets its breakpoints (host_data_watch_arm; tests put a double here).
extern int (*write_watch_host_arm)(uint32_t tid, const void* const* words, int n);
void write_watch_reset();

// Forgets the switches and the state of all three tools (tests).
void match_diag_reset();
