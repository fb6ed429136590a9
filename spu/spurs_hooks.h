// What the core asks of SPURS before that library's own module answers it.
#pragma once
#include <cstdint>

// The SPURS instance and the taskset of the most recently created taskset (0 when none).
void spurs_last_taskset(uint32_t* spurs, uint32_t* taskset);
