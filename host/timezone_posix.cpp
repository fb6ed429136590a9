#include "host/timezone.h"

#include <time.h>

#include <algorithm>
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
  // The other half of the year shows the other offset (and the other daylight
  // mark); zones without daylight saving show the same offset all year.
  long other_off = off;
  for (int k = 1; k <= 12 && other_off == off; k++)
    for (int sign : {1, -1}) {
      long o;
      int d;
      if (offset_at(time_t(unix_seconds + sign * int64_t(k) * 30 * 86400), &o, &d) && d != dst && o != off) {
        other_off = o;
        break;
      }
    }
  // Summer time is the larger offset. tm_isdst alone misleads: tzdata marks
  // Ireland's winter offset as the daylight one (a negative saving).
  long std_off = std::min(off, other_off), summer = std::max(off, other_off);
  if (other_off == off && dst) std_off = -timezone;  // no change within a year
  out->std_offset_min = int32_t(std_off / 60);
  out->dst_delta_min = int32_t((summer - std_off) / 60);
  out->dst_in_force = off == summer && summer != std_off;
  return true;
}

int64_t host_unix_time() { return int64_t(time(nullptr)); }
