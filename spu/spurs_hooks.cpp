// SPURS is not built yet: no taskset has been created.
#include "spu/spurs_hooks.h"

void spurs_last_taskset(uint32_t* spurs, uint32_t* taskset) {
  if (spurs) *spurs = 0;
  if (taskset) *taskset = 0;
}

// No SPURS instance attaches event ports yet.
uint32_t spurs_port_queue(uint32_t) { return 0; }
// No job chain has run a job yet.
const uint8_t* spurs_job_last_ls(uint32_t) { return nullptr; }
