// SPURS tasksets are not built yet: no taskset has been created.
#include "spu/spurs_hooks.h"

void spurs_last_taskset(uint32_t* spurs, uint32_t* taskset) {
  if (spurs) *spurs = 0;
  if (taskset) *taskset = 0;
}
