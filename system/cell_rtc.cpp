// The clock library: microsecond ticks since 0001-01-01 00:00:00 UTC (proleptic
// Gregorian) and the 16-byte calendar record, answered from the host wall clock.
// The calendar arithmetic is done here on 64-bit day counts rather than through
// the host's time_t conversions, so every year from 1 to 9999 converts the same
// way on every host; a record outside those years is refused.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/error_codes.h"
#include "core/guest_mem.h"
#include "core/hle.h"
#include "host/time.h"
#include "host/timezone.h"

namespace {
// Both names carry the same CELL_EINVAL code, so the guest can't tell a bad address from a bad
// value; the names only tell the reader which check failed.
constexpr uint64_t kOk = 0, kInvalidPointer = lv2_err(CELL_EINVAL), kInvalidValue = lv2_err(CELL_EINVAL);
constexpr uint64_t kUsPerSec = 1000000;
// 719162 days of 86400 seconds.
constexpr int64_t kEpochSeconds = 62135596800;  // 1970-01-01 since 0001-01-01
constexpr uint64_t kEpochTick = uint64_t(kEpochSeconds) * kUsPerSec;
constexpr int kMinYear = 1, kMaxYear = 9999;

const char* const kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const kDayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const int kDaysPerMonth[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
const int kWeekdayOffset[12] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};

bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
// A month outside 1-12 gives 0 rather than an index outside the table; cellRtcGetDaysInMonth
// passes guest values straight in and relies on this.
int days_in_month(int64_t y, int64_t m) {
  if (m < 1 || m > 12) return 0;
  return m == 2 && leap(y) ? 29 : kDaysPerMonth[m - 1];
}

// Days from 0001-01-01 to y-m-d (m 1-12; y any, d any: carried over).
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  // The year is taken to start in March, so a leap day falls at its very end and shifts no later
  // month. January and February therefore belong to the year before.
  y -= m <= 2;
  // C++ division truncates toward zero; the -399 turns it into a floor, so year -1 falls in era -1
  // and yoe stays within 0-399.
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  // With March as month 0, (153 * month + 2) / 5 gives the days before that month: 0 for March, 31
  // for April, 61 for May. The day is simply added, which is why any d carries over.
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 306;  // day 0 is 0000-03-01; 0001-01-01 is day 306
}
// The inverse of days_from_civil, working on the same March-based years and 400-year eras of
// 146097 days.
void civil_from_days(int64_t z, int64_t* y, int* m, int* d) {
  z += 306;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365. The last term matters only on the final day of
  // an era: for doe 146096 it gives 145999 / 365 = 399, where 146000 would give year 400.
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month index from March. Day 306 of the year gives 1532 / 153 = 10, which becomes month 1, day
  // 1, and the year then goes up by one.
  int64_t mp = (5 * doy + 2) / 153;
  *d = int(doy - (153 * mp + 2) / 5 + 1);
  *m = int(mp < 10 ? mp + 3 : mp - 9);
  *y = yoe + era * 400 + (*m <= 2);
}

// A calendar moment with month and day counted from 1. The weekday counts from 0 for Sunday, to
// index kDayNames; it isn't part of the guest's record.
struct broken {
  int64_t year;
  int month, day, hour, minute, second;
  uint32_t us;
  int weekday;
};

// Seconds since 0001-01-01 broken down; false outside the accepted years.
bool break_seconds(int64_t s, uint32_t us, broken* b) {
  // Floor division, so that rem is 0-86399 for negative seconds too: s = -1 gives day -1 and rem
  // 86399, the last second of the day before.
  int64_t days = s >= 0 ? s / 86400 : (s - 86399) / 86400;
  int64_t rem = s - days * 86400;
  civil_from_days(days, &b->year, &b->month, &b->day);
  // The date fields are already overwritten here and the time fields are not, so a caller must not
  // use b after false.
  if (b->year < kMinYear || b->year > kMaxYear) return false;
  b->hour = int(rem / 3600);
  b->minute = int(rem / 60 % 60);
  b->second = int(rem % 60);
  b->us = us;
  b->weekday = int(((days + 1) % 7 + 7) % 7);  // 0001-01-01 was a Monday
  return true;
}
bool break_tick(uint64_t tick, broken* b) {
  // The largest 64-bit tick is about 1.8e13 seconds, so the signed conversion can't overflow; such
  // ticks fail on the year limit instead.
  return break_seconds(int64_t(tick / kUsPerSec), uint32_t(tick % kUsPerSec), b);
}
// Fields out of range carry over; false when the result leaves the accepted years.
bool make_tick(int64_t y, int64_t mo, int64_t d, int64_t h, int64_t mi, int64_t s, uint64_t us, uint64_t* tick) {
  int64_t m0 = mo - 1;
  // Floor division again: month 14 becomes February of the next year, month 0 becomes December of
  // the year before.
  int64_t ycarry = m0 >= 0 ? m0 / 12 : (m0 - 11) / 12;
  y += ycarry;
  m0 -= ycarry * 12;
  int64_t secs = days_from_civil(y, m0 + 1, d) * 86400 + h * 3600 + mi * 60 + s;
  // Whole seconds within us carry as well: 2500000 adds two seconds and leaves 500000 for the
  // tick.
  secs += int64_t(us / kUsPerSec);
  broken b;
  // Only the year check is wanted from this call; b is thrown away. It runs after all the
  // carrying, so it judges the final date, and *tick stays untouched on failure.
  if (!break_seconds(secs, 0, &b)) return false;
  *tick = uint64_t(secs) * kUsPerSec + us % kUsPerSec;
  return true;
}

uint64_t now_tick() {
  int64_t ms = host_wall_time_ms();
  // The host clock is read in milliseconds, so the tick advances in steps of 1000.
  return uint64_t(ms) * 1000 + kEpochTick;
}
// The offset of the present moment, in seconds east of UTC.
int64_t local_offset_seconds() {
  host_tz_info tz{};
  // Without zone data the offset is 0 and local time equals UTC.
  if (!host_timezone_at(host_wall_time_ms() / 1000, &tz)) return 0;
  return (int64_t(tz.std_offset_min) + (tz.dst_in_force ? tz.dst_delta_min : 0)) * 60;
}

bool read_tick(uint64_t ea, uint64_t* v) {
  if (ea == 0 || !guest_range_ok(ea, 8)) return false;
  *v = guest_read64(uint32_t(ea));
  return true;
}
bool out_ok(uint64_t ea, uint64_t n) { return ea != 0 && guest_range_ok(ea, n); }

// Both checks come before the first write, so a refused tick leaves the guest's record as it was.
// cellRtcGetTick reads the same layout: six 16-bit fields, then the microseconds at offset 12.
uint64_t write_record(uint64_t ea, uint64_t tick) {
  if (!out_ok(ea, 16)) return kInvalidPointer;
  broken b;
  if (!break_tick(tick, &b)) return kInvalidValue;
  uint32_t a = uint32_t(ea);
  guest_write16(a, uint16_t(b.year));
  guest_write16(a + 2, uint16_t(b.month));
  guest_write16(a + 4, uint16_t(b.day));
  guest_write16(a + 6, uint16_t(b.hour));
  guest_write16(a + 8, uint16_t(b.minute));
  guest_write16(a + 10, uint16_t(b.second));
  guest_write32(a + 12, b.us);
  return kOk;
}
uint64_t write_tick(uint64_t ea, uint64_t v) {
  if (!out_ok(ea, 8)) return kInvalidPointer;
  guest_write64(uint32_t(ea), v);
  return kOk;
}
// out := in + n × unit, modulo 2^64 (the products overflow signed 64 bits).
uint64_t add_ticks(uint64_t out, uint64_t in, int64_t n, uint64_t unit) {
  // The input is copied before the output is written, so both may be the same address. A negative
  // n converts to its two's complement, and the wrapping sum then subtracts. The result isn't
  // checked against the accepted years.
  uint64_t t;
  if (!read_tick(in, &t) || !out_ok(out, 8)) return kInvalidPointer;
  return write_tick(out, t + uint64_t(n) * unit);
}

// The formatted text, written only when it fits the 32 bytes with its zero byte;
// otherwise an empty text and an error.
uint64_t format(uint64_t out, uint64_t tick_ea, int32_t zone, bool rfc2822) {
  uint64_t tick;
  // One byte is enough for the empty text of the error path; the full length is checked below,
  // once it is known.
  if (!read_tick(tick_ea, &tick) || !out_ok(out, 1)) return kInvalidPointer;
  // The zone is in minutes. The fields are shifted by it and the suffix names it, so the text
  // still denotes the same instant.
  int64_t secs = int64_t(tick / kUsPerSec) + int64_t(zone) * 60;
  // Widened before negating, as the lowest 32-bit value has no positive counterpart. Zone -330
  // gives 330 and '-', printed as -0530 or -05:30.
  int64_t az = zone < 0 ? -int64_t(zone) : int64_t(zone);
  char sign = zone < 0 ? '-' : '+';
  broken b;
  char text[64];
  int n = -1;
  if (break_seconds(secs, 0, &b)) {
    if (rfc2822)
      n = std::snprintf(text, sizeof text, "%s, %02d %s %04lld %02d:%02d:%02d %c%02lld%02lld", kDayNames[b.weekday],
                        b.day, kMonthNames[b.month - 1], (long long)b.year, b.hour, b.minute, b.second, sign,
                        (long long)(az / 60), (long long)(az % 60));
    else if (zone == 0)
      n = std::snprintf(text, sizeof text, "%04lld-%02d-%02dT%02d:%02d:%02dZ", (long long)b.year, b.month, b.day,
                        b.hour, b.minute, b.second);
    else
      n = std::snprintf(text, sizeof text, "%04lld-%02d-%02dT%02d:%02d:%02d%c%02lld:%02lld", (long long)b.year,
                        b.month, b.day, b.hour, b.minute, b.second, sign, (long long)(az / 60),
                        (long long)(az % 60));
  }
  // n is still -1 if the year was refused. An RFC 2822 text with a two-digit zone hour has 31
  // characters and just fits; a zone of 6000 minutes needs a third digit and is refused.
  if (n < 0 || n + 1 > 32) {
    guest_write8(uint32_t(out), 0);
    return kInvalidValue;
  }
  if (!out_ok(out, uint64_t(n) + 1)) return kInvalidPointer;
  guest_write_bytes(uint32_t(out), text, size_t(n) + 1);
  return kOk;
}
}  // namespace

uint64_t cellRtcGetCurrentTick(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  return write_tick(r3, now_tick());
}
TW_HLE_MAIN(cellRtcGetCurrentTick, cellRtcGetCurrentTick);

uint64_t cellRtcGetCurrentClock(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                uint64_t) {
  // r4 is a signed offset in minutes. Sign extension lets -60 wrap to a subtraction of one hour.
  return write_record(r3, now_tick() + uint64_t(int64_t(int32_t(r4))) * 60000000);
}
TW_HLE_MAIN(cellRtcGetCurrentClock, cellRtcGetCurrentClock);

uint64_t cellRtcGetCurrentClockLocalTime(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                         uint64_t) {
  return write_record(r3, now_tick() + uint64_t(local_offset_seconds()) * kUsPerSec);
}
TW_HLE_MAIN(cellRtcGetCurrentClockLocalTime, cellRtcGetCurrentClockLocalTime);

uint64_t cellRtcGetCurrentClockUtc(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t) {
  return write_record(r3, now_tick());
}
TW_HLE_MAIN(cellRtcGetCurrentClockUtc, cellRtcGetCurrentClockUtc);

uint64_t cellRtcGetTime_t(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  uint64_t t;
  if (!read_tick(r3, &t) || !out_ok(r4, 8)) return kInvalidPointer;
  // Subtracted as signed, so a tick before 1970 gives a negative count; half a second before the
  // epoch gives -1.
  return write_tick(r4, uint64_t(int64_t(t / kUsPerSec) - kEpochSeconds));
}
TW_HLE_MAIN(cellRtcGetTime_t, cellRtcGetTime_t);

uint64_t cellRtcSetTime_t(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  // Here r4 is the time itself, not an address. Negative times work through the wrapping
  // arithmetic.
  return write_tick(r3, r4 * kUsPerSec + kEpochTick);
}
TW_HLE_MAIN(cellRtcSetTime_t, cellRtcSetTime_t);

uint64_t cellRtcSetTick(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  uint64_t t;
  if (!read_tick(r4, &t)) return kInvalidPointer;
  return write_record(r3, t);
}
TW_HLE_MAIN(cellRtcSetTick, cellRtcSetTick);

uint64_t cellRtcGetTick(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  if (r3 == 0 || !guest_range_ok(r3, 16) || !out_ok(r4, 8)) return kInvalidPointer;
  uint32_t a = uint32_t(r3);
  uint64_t t;
  // Fields out of range are normalised rather than refused: month 13 becomes January of the next
  // year.
  if (!make_tick(guest_read16(a), guest_read16(a + 2), guest_read16(a + 4), guest_read16(a + 6),
                 guest_read16(a + 8), guest_read16(a + 10), guest_read32(a + 12), &t))
    return kInvalidValue;
  return write_tick(r4, t);
}
TW_HLE_MAIN(cellRtcGetTick, cellRtcGetTick);

uint64_t cellRtcTickAddYears(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                             uint64_t) {
  uint64_t t;
  broken b;
  if (!read_tick(r4, &t) || !out_ok(r3, 8)) return kInvalidPointer;
  if (!break_tick(t, &b)) return kInvalidValue;
  // The sum is cut to 16 bits, so year 2000 less 2001 becomes 65535, which make_tick refuses.
  int64_t y = uint16_t(b.year + int32_t(r5));
  // Without this, make_tick would carry 29 February of a common year over to 1 March.
  int d = b.month == 2 && b.day == 29 && !leap(y) ? 28 : b.day;
  uint64_t out;
  if (!make_tick(y, b.month, d, b.hour, b.minute, b.second, b.us, &out)) return kInvalidValue;
  return write_tick(r3, out);
}
TW_HLE_MAIN(cellRtcTickAddYears, cellRtcTickAddYears);

uint64_t cellRtcTickAddMonths(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                              uint64_t) {
  uint64_t t;
  broken b;
  if (!read_tick(r4, &t) || !out_ok(r3, 8)) return kInvalidPointer;
  if (!break_tick(t, &b)) return kInvalidValue;
  // Months since January of year 1, from 0. January 2024 plus one gives 24277, which splits into
  // year 2024, month 2.
  int64_t m = b.year * 12 + b.month + int64_t(int32_t(r5)) - 13;
  // Going back past the start stops at January of year 1 instead of failing; day and time are
  // kept.
  if (m < 0) m = 0;
  int64_t y = m / 12 + 1;
  int mo = int(m % 12 + 1);
  // Cut to the length of the new month: 31 January 2024 plus one month gives 29 February.
  int d = b.day > days_in_month(y, mo) ? days_in_month(y, mo) : b.day;
  uint64_t out;
  if (!make_tick(y, mo, d, b.hour, b.minute, b.second, b.us, &out)) return kInvalidValue;
  return write_tick(r3, out);
}
TW_HLE_MAIN(cellRtcTickAddMonths, cellRtcTickAddMonths);

uint64_t cellRtcTickAddDays(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                            uint64_t) {
  // Days, hours and minutes use only the low 32 bits of r5, as signed; seconds and microseconds
  // take all 64.
  return add_ticks(r3, r4, int32_t(r5), 86400 * kUsPerSec);
}
TW_HLE_MAIN(cellRtcTickAddDays, cellRtcTickAddDays);

uint64_t cellRtcTickAddHours(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                             uint64_t) {
  return add_ticks(r3, r4, int32_t(r5), 3600 * kUsPerSec);
}
TW_HLE_MAIN(cellRtcTickAddHours, cellRtcTickAddHours);

uint64_t cellRtcTickAddMinutes(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                               uint64_t) {
  return add_ticks(r3, r4, int32_t(r5), 60 * kUsPerSec);
}
TW_HLE_MAIN(cellRtcTickAddMinutes, cellRtcTickAddMinutes);

uint64_t cellRtcTickAddSeconds(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                               uint64_t) {
  return add_ticks(r3, r4, int64_t(r5), kUsPerSec);
}
TW_HLE_MAIN(cellRtcTickAddSeconds, cellRtcTickAddSeconds);

uint64_t cellRtcTickAddMicroseconds(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                                    uint64_t) {
  return add_ticks(r3, r4, int64_t(r5), 1);
}
TW_HLE_MAIN(cellRtcTickAddMicroseconds, cellRtcTickAddMicroseconds);

uint64_t cellRtcConvertLocalTimeToUtc(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                      uint64_t) {
  // The input is r3 and the output r4, the reverse of the cellRtcTickAdd functions.
  return add_ticks(r4, r3, -local_offset_seconds(), kUsPerSec);
}
TW_HLE_MAIN(cellRtcConvertLocalTimeToUtc, cellRtcConvertLocalTimeToUtc);

uint64_t cellRtcConvertUtcToLocalTime(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                      uint64_t) {
  return add_ticks(r4, r3, local_offset_seconds(), kUsPerSec);
}
TW_HLE_MAIN(cellRtcConvertUtcToLocalTime, cellRtcConvertUtcToLocalTime);

uint64_t cellRtcFormatRfc2822(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                              uint64_t) {
  return format(r3, r4, int32_t(r5), true);
}
TW_HLE_MAIN(cellRtcFormatRfc2822, cellRtcFormatRfc2822);

uint64_t cellRtcFormatRfc3339(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                              uint64_t) {
  return format(r3, r4, int32_t(r5), false);
}
TW_HLE_MAIN(cellRtcFormatRfc3339, cellRtcFormatRfc3339);

uint64_t cellRtcGetDayOfWeek(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                             uint64_t) {
  int64_t year = int32_t(r3), month = int32_t(r4), day = int32_t(r5);
  if (month < 1 || month > 12) return 0;  // as the month length answers for such a month
  int64_t y = month < 3 ? year - 1 : year;
  // 0 is Sunday. For 1 March 2024 the sum is 2024 + 506 - 20 + 5 + 2 + 1 = 2518, and the remainder
  // 5 is Friday. January and February count with the year before, so a leap day affects only the
  // dates after it.
  int64_t w = (y + y / 4 - y / 100 + y / 400 + kWeekdayOffset[month - 1] + day) % 7;
  // The remainder takes the sign of the sum, which can be negative for negative years or days.
  return uint64_t(w < 0 ? w + 7 : w);
}
TW_HLE_MAIN(cellRtcGetDayOfWeek, cellRtcGetDayOfWeek);

uint64_t cellRtcGetDaysInMonth(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                               uint64_t) {
  return uint64_t(days_in_month(int32_t(r3), int32_t(r4)));
}
TW_HLE_MAIN(cellRtcGetDaysInMonth, cellRtcGetDaysInMonth);
