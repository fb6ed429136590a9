// Host power management of the process.
#pragma once

// Asks the host not to throttle the process (execution speed, timer resolution);
// false when the host cannot or has no such control.
bool host_power_throttling_off();
