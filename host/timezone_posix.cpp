#include "host/timezone.h"

#include <time.h>

#include <mutex>

namespace {
std::mutex g_tz_lock;  // tzset and the zone globals are process-wide

bool offset_at(time_t t, long* gmtoff, int* isdst) {
  tm r{};
  if (!localtime_r(&t, &r)) return false;
  *gmtoff = r.tm_gmtoff;
  *isdst = r.tm_isdst > 0;
  return true;
}
}  // namespace

bool host_timezone_at(int64_t unix_seconds, host_tz_info* out) {
  std::lock_guard<std::mutex> g(g_tz_lock);
  tzset();  // TZ may have changed since the last call
  long off;
  int dst;
  if (!offset_at(time_t(unix_seconds), &off, &dst)) return false;
  // The other half of the year shows the standard (or summer) offset; zones
  // without daylight saving show the same offset all year.
  long other_off = off;
  bool found = false;
  for (int k = 1; k <= 12 && !found; k++)
    for (int sign : {1, -1}) {
      long o;
      int d;
      if (offset_at(time_t(unix_seconds + sign * int64_t(k) * 30 * 86400), &o, &d) && d != dst) {
        other_off = o;
        found = true;
        break;
      }
    }
  long std_off = dst ? (found ? other_off : -timezone) : off;
  long summer = dst ? off : (found ? other_off : off);
  out->std_offset_min = int32_t(std_off / 60);
  out->dst_delta_min = int32_t((summer - std_off) / 60);
  out->dst_in_force = dst != 0;
  return true;
}

int64_t host_unix_time() { return int64_t(time(nullptr)); }
