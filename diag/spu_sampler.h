// The SPU PC sampler: a thread that calls the SPU runtime's report every period.
#pragma once
#include <cstdint>

// Starts the sampler thread once; report prints one line per SPU context.
void spu_pc_sampler_start(uint32_t period_s, void (*report)());
// The period the sampler runs with, in seconds; 0 while it has not started.
uint32_t spu_pc_sampler_period();
