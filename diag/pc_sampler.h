// The guest PC sampler (PS3_SAMPLE) and the poke thread (PPU_POKE_ADDR): the sampler
// stops host threads for an instant and ranks where they stood in guest terms.
#pragma once
#include <cstdint>

// Builds the sorted map of generated and lifted SPU functions (once) and says so.
void pc_sampler_map();
// The sample key of a host address: the guest address of its function, the SPU
// function's local-store address with bit 31 set, or 0.
uint32_t pc_sampler_key(uint64_t pc);
// Counts one captured sample of thread tid (the stack slots only in main mode).
void pc_sampler_sample(uint32_t tid, uint64_t ip, const uint64_t* stack, int slots);
void pc_sampler_account(uint32_t tid);
// Prints the report to standard error and starts the next period.
void pc_sampler_report();
// The time of the report after the one due at *next (reports r = 1..5 at 0.5, 1, 2,
// 4 and 8 s after start, then every 10 s); advances *r.
uint64_t pc_sampler_next_report(uint64_t start, uint64_t now, uint32_t* r);
void pc_sampler_thread(void* period_ms);
void ppu_poke_thread(void* guest_address);
// One poke: false (said once) when the word cannot be written.
bool ppu_poke_once(uint32_t ea, uint32_t value);
// Forgets the tables and the switches (tests).
void pc_sampler_reset();
