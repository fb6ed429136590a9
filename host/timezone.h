// Host time-zone information at a given moment, honouring TZ.
#pragma once
#include <cstdint>

struct host_tz_info {
  int32_t std_offset_min;  // minutes east of UTC in standard time
  int32_t dst_delta_min;   // minutes added while daylight saving is in force (0: none)
  bool dst_in_force;
};
// unix_seconds: the moment asked about (seconds since 1970 UTC).
bool host_timezone_at(int64_t unix_seconds, host_tz_info* out);
int64_t host_unix_time();
