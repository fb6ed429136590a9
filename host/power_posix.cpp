#include "host/power.h"

// Linux schedules a process at full speed and keeps precise timers unless the
// whole system is put in a power-saving mode; there is nothing per process to ask for.
bool host_power_throttling_off() { return false; }
