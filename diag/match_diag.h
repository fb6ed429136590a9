// Match-time diagnostics: the position scan and the memory dumps, over the readable
// committed guest ranges below 1 GiB.
#pragma once
#include <cstdint>
#include <vector>

struct guest_region {
  uint32_t offset, size;
};
// Runs of committed granules from 0x10000 up to 1 GiB, less no-access pages.
std::vector<guest_region> match_regions();
// The dump name of a gate file's text: trailing spaces and line ends stripped; "gate"
// when nothing is left or the text holds a path separator.
void mem_dump_gate_name(const char* text, char* out, unsigned size);
// Forgets the switches and the state (tests).
void match_diag_reset();
