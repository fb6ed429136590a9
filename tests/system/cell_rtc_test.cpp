// The clock library through hle_call: ticks, records and texts against tables made
// with Python's datetime and calendar, the local offset under fixed TZ values (each
// test runs in a process of its own), and hostile ticks, zones and pointers.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "core/error_codes.h"
#include "core/guest_mem.h"
#include "core/hle.h"
#include "host/time.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/hle_rows.h"

namespace {
// kIn holds the tick a call reads, kOut the tick or time it writes, kRec a clock record and kText
// a formatted text. The helpers below are tied to these places, so a result must be moved from
// kOut to kIn before the next call can use it.
constexpr uint32_t kStack = 0x18000, kIn = 0x00A00000, kOut = 0x00A00100, kRec = 0x00A00200, kText = 0x00A00300;
constexpr uint64_t kErr = lv2_err(CELL_EINVAL);
// Ticks count microseconds from 0001-01-01. The Unix epoch lies 719162 days later: 719162 * 86400
// s * 1000000 gives this value.
constexpr uint64_t kEpochTick = 62135596800000000ull;

// Host-side copy of the 16-byte guest record: six 16-bit fields, then the microseconds at offset
// 12. The defaulted comparison covers every field, so one EXPECT_EQ checks a whole record.
struct record {
  uint16_t year, month, day, hour, minute, second;
  uint32_t us;
  bool operator==(const record&) const = default;
};

// Registers the library's rows without a boot configuration, so the calls reach the library's own
// functions. The helpers share fixed guest addresses; a call to one can overwrite what another
// left there.
class Rtc : public ::testing::Test {
 protected:
  void SetUp() override {
    tw_test_guest_space();
    hle_tables_reset();
    ppu_hle_register_all();
  }
  static uint64_t call(const char* name, std::initializer_list<uint64_t> args) {
    return tw_test_hle_call(name, args, kStack);
  }
  static void put_tick(uint64_t t) { guest_write64(kIn, t); }
  static uint64_t out_tick() { return guest_read64(kOut); }
  // Reads field by field through the guest accessors, which take care of the guest's byte order;
  // copying the memory straight into the struct would not.
  static record read_rec(uint32_t ea = kRec) {
    return {guest_read16(ea), guest_read16(ea + 2), guest_read16(ea + 4), guest_read16(ea + 6),
            guest_read16(ea + 8), guest_read16(ea + 10), guest_read32(ea + 12)};
  }
  static void put_rec(const record& r) {
    guest_write16(kRec, r.year);
    guest_write16(kRec + 2, r.month);
    guest_write16(kRec + 4, r.day);
    guest_write16(kRec + 6, r.hour);
    guest_write16(kRec + 8, r.minute);
    guest_write16(kRec + 10, r.second);
    guest_write32(kRec + 12, r.us);
  }
  // Overwrites kRec and kOut but leaves kIn alone, which is why put_tick(tick_of(r)) works.
  // Anything still needed from kRec or kOut has to be read before calling it.
  static uint64_t tick_of(const record& r) {
    put_rec(r);
    EXPECT_EQ(call("cellRtcGetTick", {kRec, kOut}), 0u);
    return out_tick();
  }
  static std::string text() { return guest_read_string(kText, 64); }
  // Passes a signed 32-bit argument as the guest would, sign-extended to 64 bits: -90 becomes
  // 0xFFFFFFFFFFFFFFA6.
  static uint64_t z(int32_t v) { return uint64_t(int64_t(v)); }
};

// rec is the tick in UTC, while both texts show local time for zone, given in minutes. In the
// first row 09:36:27 with zone -90 reads 08:06:27 -0130.
struct sample {
  uint64_t tick;
  int32_t zone;
  record rec;
  const char* rfc2822;
  const char* rfc3339;
};
// Python datetime: the tick's UTC record, and the texts of tick + zone.
const sample kSamples[] = {
    {120987100821ull, -90, {1, 1, 2, 9, 36, 27, 100821}, "Tue, 02 Jan 0001 08:06:27 -0130", "0001-01-02T08:06:27-01:30"},
    {57469003764389ull, 0, {2, 10, 28, 3, 36, 43, 764389}, "Mon, 28 Oct 0002 03:36:43 +0000", "0002-10-28T03:36:43Z"},
    {3133365652963204ull, 60, {100, 4, 17, 19, 20, 52, 963204}, "Sat, 17 Apr 0100 20:20:52 +0100", "0100-04-17T20:20:52+01:00"},
    {49898115150550137ull, 330, {1582, 3, 18, 11, 32, 30, 550137}, "Thu, 18 Mar 1582 17:02:30 +0530", "1582-03-18T17:02:30+05:30"},
    {59900071386629723ull, -600, {1899, 2, 27, 20, 43, 6, 629723}, "Mon, 27 Feb 1899 10:43:06 -1000", "1899-02-27T10:43:06-10:00"},
    {62128646532708973ull, -90, {1969, 10, 12, 13, 22, 12, 708973}, "Sun, 12 Oct 1969 11:52:12 -0130", "1969-10-12T11:52:12-01:30"},
    {62142386644423049ull, 0, {1970, 3, 20, 14, 4, 4, 423049}, "Fri, 20 Mar 1970 14:04:04 +0000", "1970-03-20T14:04:04Z"},
    {63106188008764810ull, 60, {2000, 10, 3, 16, 40, 8, 764810}, "Tue, 03 Oct 2000 17:40:08 +0100", "2000-10-03T17:40:08+01:00"},
    {63841151092610171ull, 330, {2024, 1, 18, 5, 4, 52, 610171}, "Thu, 18 Jan 2024 10:34:52 +0530", "2024-01-18T10:34:52+05:30"},
    {64291413335468617ull, -600, {2038, 4, 25, 13, 55, 35, 468617}, "Sun, 25 Apr 2038 03:55:35 -1000", "2038-04-25T03:55:35-10:00"},
    {66255896372685641ull, -90, {2100, 7, 26, 15, 39, 32, 685641}, "Mon, 26 Jul 2100 14:09:32 -0130", "2100-07-26T14:09:32-01:30"},
    {157772713972518906ull, 0, {5000, 8, 15, 1, 52, 52, 518906}, "Fri, 15 Aug 5000 01:52:52 +0000", "5000-08-15T01:52:52Z"},
    {315485630813854006ull, 60, {9998, 5, 6, 1, 26, 53, 854006}, "Wed, 06 May 9998 02:26:53 +0100", "9998-05-06T02:26:53+01:00"},
    {315537775290983064ull, 330, {9999, 12, 30, 14, 1, 30, 983064}, "Thu, 30 Dec 9999 19:31:30 +0530", "9999-12-30T19:31:30+05:30"},
    {194904732982993727ull, -600, {6177, 4, 14, 19, 36, 22, 993727}, "Mon, 14 Apr 6177 09:36:22 -1000", "6177-04-14T09:36:22-10:00"},
    {7925659625245323ull, -90, {252, 2, 27, 4, 7, 5, 245323}, "Fri, 27 Feb 0252 02:37:05 -0130", "0252-02-27T02:37:05-01:30"},
    {110665342088230139ull, 0, {3507, 11, 6, 20, 48, 8, 230139}, "Wed, 06 Nov 3507 20:48:08 +0000", "3507-11-06T20:48:08Z"},
    {157571089990661851ull, 60, {4994, 3, 25, 11, 13, 10, 661851}, "Tue, 25 Mar 4994 12:13:10 +0100", "4994-03-25T12:13:10+01:00"},
    {244844098408387213ull, 330, {7759, 10, 20, 17, 33, 28, 387213}, "Sat, 20 Oct 7759 23:03:28 +0530", "7759-10-20T23:03:28+05:30"},
    {21911873489489469ull, -600, {695, 5, 12, 15, 31, 29, 489469}, "Sun, 12 May 0695 05:31:29 -1000", "0695-05-12T05:31:29-10:00"},
};

TEST_F(Rtc, sampled_instants_of_years_1_to_9999_match_records_and_texts) {
  for (const sample& s : kSamples) {
    SCOPED_TRACE(s.rfc3339);
    put_tick(s.tick);
    ASSERT_EQ(call("cellRtcSetTick", {kRec, kIn}), 0u);
    EXPECT_EQ(read_rec(), s.rec);
    // The way back from record to tick must be exact to the microsecond. It reuses kRec, so it
    // comes after read_rec(); kIn still holds the tick for the two format calls.
    EXPECT_EQ(tick_of(s.rec), s.tick);
    ASSERT_EQ(call("cellRtcFormatRfc2822", {kText, kIn, z(s.zone)}), 0u);
    EXPECT_EQ(text(), s.rfc2822);
    ASSERT_EQ(call("cellRtcFormatRfc3339", {kText, kIn, z(s.zone)}), 0u);
    EXPECT_EQ(text(), s.rfc3339);
  }
}

// The same instants against date(1) under a TZ of the same offset.
TEST_F(Rtc, sampled_texts_match_date_under_the_same_offset) {
  for (const sample& s : kSamples) {
    // The sign is taken off first so that division and remainder give plain hours and minutes: 90
    // becomes 1 and 30.
    int32_t a = s.zone < 0 ? -s.zone : s.zone;
    char tz[32];
    // POSIX TZ counts offsets west of Greenwich as positive, the opposite of the zone argument.
    // Zone -90 therefore becomes "<-0130>+01:30": the name carries the usual sign, the offset the
    // reversed one.
    std::snprintf(tz, sizeof tz, "<%c%02d%02d>%c%02d:%02d", s.zone < 0 ? '-' : '+', a / 60, a % 60,
                  s.zone < 0 ? '+' : '-', a / 60, a % 60);
    // Dividing the unsigned tick before subtracting rounds down to the whole second. Subtracting
    // first would round instants before 1970 towards zero, one second late. For the first sample,
    // 120987 - 62135596800 gives -62135475813.
    long long unix_s = (long long)(s.tick / 1000000) - 62135596800ll;
    std::string cmd = "TZ=" + tw_sh_quote(tz) + " date -R -d @" + std::to_string(unix_s) + " && TZ=" +
                      tw_sh_quote(tz) + " date --rfc-3339=seconds -d @" + std::to_string(unix_s);
    std::string out;
    ASSERT_EQ(tw_test_run(cmd, &out), 0) << out;
    size_t nl = out.find('\n');
    ASSERT_NE(nl, std::string::npos) << out;
    std::string r2822 = out.substr(0, nl), r3339 = out.substr(nl + 1);
    while (!r3339.empty() && r3339.back() == '\n') r3339.pop_back();
    // date separates day and time with a blank and writes a zero offset as +00:00, where the
    // library writes T and Z. The reference text is brought to the library's form before
    // comparing.
    if (r3339.size() > 10) r3339[10] = 'T';
    if (r3339.size() > 6 && r3339.compare(r3339.size() - 6, 6, "+00:00") == 0) r3339.replace(r3339.size() - 6, 6, "Z");
    SCOPED_TRACE(r2822);
    put_tick(s.tick);
    ASSERT_EQ(call("cellRtcFormatRfc2822", {kText, kIn, z(s.zone)}), 0u);
    EXPECT_EQ(text(), r2822);
    ASSERT_EQ(call("cellRtcFormatRfc3339", {kText, kIn, z(s.zone)}), 0u);
    EXPECT_EQ(text(), r3339);
  }
}

TEST_F(Rtc, the_documented_cases) {
  // The seconds are passed by value here, while cellRtcGetTime_t below takes a pointer to a tick
  // and writes the seconds through its second argument.
  ASSERT_EQ(call("cellRtcSetTime_t", {kOut, 0}), 0u);
  EXPECT_EQ(out_tick(), kEpochTick);
  put_tick(kEpochTick);
  ASSERT_EQ(call("cellRtcGetTime_t", {kIn, kOut}), 0u);
  EXPECT_EQ(out_tick(), 0u);
  put_tick(kEpochTick - 1000000);  // before 1970 the seconds go negative
  ASSERT_EQ(call("cellRtcGetTime_t", {kIn, kOut}), 0u);
  EXPECT_EQ(int64_t(out_tick()), -1);

  // Years and months move the calendar date and then clamp the day: 2024-02-29 plus one year is
  // 2025-02-28, but plus four years stays on the 29th. Going back past the start stops at January
  // of year 1, so 0001-01-15 minus 13 months is itself. The smaller units simply add time.
  struct add_case {
    const char* fn;
    record from;
    int32_t n;
    record to;
  } adds[] = {
      {"cellRtcTickAddYears", {2024, 2, 29, 10, 0, 0, 5}, 1, {2025, 2, 28, 10, 0, 0, 5}},
      {"cellRtcTickAddYears", {2024, 2, 29, 10, 0, 0, 5}, 4, {2028, 2, 29, 10, 0, 0, 5}},
      {"cellRtcTickAddYears", {2000, 6, 1, 0, 0, 0, 0}, -1999, {1, 6, 1, 0, 0, 0, 0}},
      {"cellRtcTickAddMonths", {2023, 1, 31, 0, 0, 0, 0}, 1, {2023, 2, 28, 0, 0, 0, 0}},
      {"cellRtcTickAddMonths", {2024, 1, 31, 0, 0, 0, 0}, 1, {2024, 2, 29, 0, 0, 0, 0}},
      {"cellRtcTickAddMonths", {1, 1, 15, 0, 0, 0, 0}, -13, {1, 1, 15, 0, 0, 0, 0}},
      {"cellRtcTickAddMonths", {2023, 12, 31, 1, 2, 3, 4}, 2, {2024, 2, 29, 1, 2, 3, 4}},
      {"cellRtcTickAddMonths", {2024, 3, 31, 0, 0, 0, 0}, -25, {2022, 2, 28, 0, 0, 0, 0}},
      {"cellRtcTickAddDays", {1999, 12, 31, 0, 0, 0, 0}, 1, {2000, 1, 1, 0, 0, 0, 0}},
      {"cellRtcTickAddHours", {2000, 1, 1, 0, 0, 0, 0}, -1, {1999, 12, 31, 23, 0, 0, 0}},
      {"cellRtcTickAddMinutes", {2000, 2, 28, 23, 59, 0, 0}, 1, {2000, 2, 29, 0, 0, 0, 0}},
      {"cellRtcTickAddSeconds", {2100, 2, 28, 23, 59, 59, 0}, 1, {2100, 3, 1, 0, 0, 0, 0}},
      {"cellRtcTickAddMicroseconds", {2000, 1, 1, 0, 0, 0, 0}, -1, {1999, 12, 31, 23, 59, 59, 999999}},
  };
  for (const add_case& c : adds) {
    SCOPED_TRACE(std::string(c.fn) + " " + std::to_string(c.n));
    put_tick(tick_of(c.from));
    ASSERT_EQ(call(c.fn, {kOut, kIn, z(c.n)}), 0u);
    // The sum lies in kOut, but cellRtcSetTick is given kIn, so it is moved over before being
    // turned into a record.
    guest_write64(kIn, out_tick());
    ASSERT_EQ(call("cellRtcSetTick", {kRec, kIn}), 0u);
    EXPECT_EQ(read_rec(), c.to);
  }

  put_tick(tick_of({2000, 1, 1, 0, 0, 0, 0}));
  // The zone is applied before the date is split up, so 00:00 minus 90 minutes also changes
  // weekday, day, month and year.
  ASSERT_EQ(call("cellRtcFormatRfc2822", {kText, kIn, z(-90)}), 0u);
  EXPECT_EQ(text(), "Fri, 31 Dec 1999 22:30:00 -0130");
  ASSERT_EQ(call("cellRtcFormatRfc3339", {kText, kIn, 0}), 0u);
  EXPECT_EQ(text(), "2000-01-01T00:00:00Z");
  ASSERT_EQ(call("cellRtcFormatRfc3339", {kText, kIn, 60}), 0u);
  EXPECT_EQ(text(), "2000-01-01T01:00:00+01:00");

  // Out-of-range fields carry over, as the host's conversion does.
  EXPECT_EQ(tick_of({2023, 13, 1, 0, 0, 0, 0}), tick_of({2024, 1, 1, 0, 0, 0, 0}));
  // Traced: 30 February 2024 is 1 March, 24 hours make it 2 March, and 60 minutes, 60 seconds and
  // 1000000 microseconds add one hour, one minute and one second.
  EXPECT_EQ(tick_of({2024, 2, 30, 24, 60, 60, 1000000}), tick_of({2024, 3, 2, 1, 1, 1, 0}));
}

// The rows cover the century rule: February has 29 days in 2000, which divides by 400, and 28 in
// 2100, which does not.
struct cal_case {
  int year, month, day, weekday, days;
};
// Python calendar: weekday (0 Sunday) and month length.
const cal_case kCalendar[] = {
    {1, 2, 12, 1, 28},
    {4, 10, 2, 6, 31},
    {100, 9, 7, 2, 30},
    {400, 1, 3, 1, 31},
    {1900, 7, 14, 6, 31},
    {2000, 2, 8, 2, 29},
    {2023, 2, 18, 6, 28},
    {2024, 7, 2, 2, 31},
    {2100, 10, 4, 1, 31},
    {9999, 4, 21, 3, 30},
    {5306, 11, 19, 5, 30},
    {2472, 1, 19, 2, 31},
    {6469, 10, 13, 0, 31},
    {792, 1, 8, 3, 31},
    {1187, 1, 18, 0, 31},
    {8780, 3, 10, 1, 31},
    {2000, 1, 1, 6, 31},
    {2100, 2, 1, 1, 28},
    {2000, 2, 1, 2, 29},
};

TEST_F(Rtc, day_of_week_and_days_in_month_match_the_calendar) {
  for (const cal_case& c : kCalendar) {
    SCOPED_TRACE(std::to_string(c.year) + "-" + std::to_string(c.month) + "-" + std::to_string(c.day));
    EXPECT_EQ(call("cellRtcGetDayOfWeek", {uint64_t(c.year), uint64_t(c.month), uint64_t(c.day)}),
              uint64_t(c.weekday));
    EXPECT_EQ(call("cellRtcGetDaysInMonth", {uint64_t(c.year), uint64_t(c.month)}), uint64_t(c.days));
  }
  // A month outside 1 to 12 gives 0 rather than an error code. For the weekday 0 is also the
  // answer for Sunday. 0x80000000 is the most negative value when read as a signed 32-bit month.
  for (uint64_t bad_month : {0ull, 13ull, 0xFFFFFFFFull, 0x80000000ull}) {
    EXPECT_EQ(call("cellRtcGetDaysInMonth", {2024, bad_month}), 0u);
    EXPECT_EQ(call("cellRtcGetDayOfWeek", {2024, bad_month, 1}), 0u);
  }
  // For the smallest int as year and day only the range is checked. w is unsigned, so a negative
  // remainder would fail too. The sum spells that int because 2147483648 does not fit the type.
  uint64_t w = call("cellRtcGetDayOfWeek", {z(-2147483647 - 1), 1, z(-2147483647 - 1)});
  EXPECT_LT(w, 7u);
}

TEST_F(Rtc, now_lies_between_two_host_readings_and_records_carry_milliseconds) {
  // The tick is bracketed by two readings of the same host clock, turned into microseconds since
  // year 1. That clock counts milliseconds, so the last three digits of ticks and records must be
  // 0.
  uint64_t before = uint64_t(host_wall_time_ms()) * 1000 + kEpochTick;
  ASSERT_EQ(call("cellRtcGetCurrentTick", {kOut}), 0u);
  uint64_t now = out_tick();
  uint64_t after = uint64_t(host_wall_time_ms()) * 1000 + kEpochTick;
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
  EXPECT_EQ(now % 1000, 0u);
  ASSERT_EQ(call("cellRtcGetCurrentClockUtc", {kRec}), 0u);
  record r = read_rec();
  EXPECT_EQ(r.us % 1000, 0u);
  uint64_t t = tick_of(r);
  // This reading was taken after now, so it may be equal or later but not earlier; the next line
  // bounds it from above with a fresh host reading.
  EXPECT_LE(now, t);
  EXPECT_LE(t, uint64_t(host_wall_time_ms()) * 1000 + kEpochTick);
  // A zone of +60 minutes reads one hour later than UTC.
  ASSERT_EQ(call("cellRtcGetCurrentClock", {kRec, 60}), 0u);
  uint64_t later = tick_of(read_rec());
  EXPECT_GE(later, t + 3600000000ull);
  EXPECT_LE(later, uint64_t(host_wall_time_ms()) * 1000 + kEpochTick + 3600000000ull);
}

// Each test runs in a process of its own, so TZ is fixed here for the rest of it.
TEST_F(Rtc, local_offset_under_fixed_zones) {
  struct tz_case {
    const char* tz;
    // Seconds east of UTC, while the TZ text has the POSIX sign: "<+0530>-5:30" means 5.5 * 3600 =
    // 19800.
    int64_t offset_s;
  } cases[] = {{"UTC0", 0}, {"<+0530>-5:30", 19800}, {"<-10>10", -36000}, {"<-0130>+01:30", -5400}};
  for (const tz_case& c : cases) {
    SCOPED_TRACE(c.tz);
    // TZ changes within one process here, so each conversion has to use the value now set and not
    // one remembered from an earlier round.
    setenv("TZ", c.tz, 1);
    put_tick(kEpochTick);
    ASSERT_EQ(call("cellRtcConvertUtcToLocalTime", {kIn, kOut}), 0u);
    // The unsigned difference wraps for zones west of UTC; the cast turns it back into a negative
    // number, -5400000000 for the last case.
    EXPECT_EQ(int64_t(out_tick() - kEpochTick), c.offset_s * 1000000);
    ASSERT_EQ(call("cellRtcConvertLocalTimeToUtc", {kIn, kOut}), 0u);
    // The same input read as local time moves the other way, hence the negated offset.
    EXPECT_EQ(int64_t(out_tick() - kEpochTick), -c.offset_s * 1000000);
    uint64_t before = uint64_t(host_wall_time_ms()) * 1000 + kEpochTick;
    ASSERT_EQ(call("cellRtcGetCurrentClockLocalTime", {kRec}), 0u);
    uint64_t local = tick_of(read_rec());
    EXPECT_GE(int64_t(local - before), c.offset_s * 1000000);
    // The host was read before the call, so the local clock may be ahead of the plain offset; up
    // to one minute is allowed for a slow run.
    EXPECT_LE(int64_t(local - before), c.offset_s * 1000000 + 60000000);
  }
  unsetenv("TZ");
}

TEST_F(Rtc, hostile_ticks_zones_and_pointers_are_refused_without_writes) {
  // Ticks past 9999-12-31 and records of year 0 or past 9999.
  const uint64_t bad_ticks[] = {315537897600000000ull, ~0ull, 1ull << 63};
  for (uint64_t t : bad_ticks) {
    SCOPED_TRACE(t);
    put_tick(t);
    // The sevens and the 0x1234 below are marks: finding them unchanged shows that a refused call
    // did not write its output.
    put_rec({7, 7, 7, 7, 7, 7, 7});
    EXPECT_EQ(call("cellRtcSetTick", {kRec, kIn}), kErr);
    EXPECT_EQ(read_rec(), (record{7, 7, 7, 7, 7, 7, 7}));
    // The formatter differs from the other calls: on refusal it does write, leaving an empty text.
    // Nonzero bytes are put here first so that the empty text must come from the call.
    guest_write32(kText, 0x41424344);
    EXPECT_EQ(call("cellRtcFormatRfc3339", {kText, kIn, 0}), kErr);
    EXPECT_EQ(text(), "");
    guest_write64(kOut, 0x1234);
    EXPECT_EQ(call("cellRtcTickAddYears", {kOut, kIn, 1}), kErr);
    EXPECT_EQ(call("cellRtcTickAddMonths", {kOut, kIn, 1}), kErr);
    EXPECT_EQ(out_tick(), 0x1234u);
  }
  put_tick(315537897599999999ull);  // the last microsecond of 9999
  ASSERT_EQ(call("cellRtcSetTick", {kRec, kIn}), 0u);
  EXPECT_EQ(read_rec(), (record{9999, 12, 31, 23, 59, 59, 999999}));
  guest_write64(kOut, 0x1234);
  // The start is valid this time and only the result, in year 10000, is out of range. The output
  // must still stay untouched.
  EXPECT_EQ(call("cellRtcTickAddYears", {kOut, kIn, 1}), kErr);
  EXPECT_EQ(call("cellRtcTickAddMonths", {kOut, kIn, 1}), kErr);
  EXPECT_EQ(out_tick(), 0x1234u);
  // The third record has a valid year, but day 32 carries it into year 10000. The last one is
  // accepted and must stay last, because its tick is read from kOut after the loop.
  for (record r : {record{0, 1, 1, 0, 0, 0, 0}, record{10000, 1, 1, 0, 0, 0, 0}, record{9999, 12, 32, 0, 0, 0, 0},
                   record{1, 1, 1, 0, 0, 0, 0xFFFFFFFF}}) {
    put_rec(r);
    EXPECT_EQ(call("cellRtcGetTick", {kRec, kOut}), r.us == 0xFFFFFFFF ? 0u : kErr) << r.year;
  }
  uint64_t carried = out_tick();  // microseconds carry too
  // carried was read before tick_of() overwrites kOut. The 0xFFFFFFFF microseconds are 4294.967295
  // s, so the record lands at 01:11:34.967295 on the first day.
  EXPECT_EQ(carried - tick_of({1, 1, 1, 0, 0, 0, 0}), 0xFFFFFFFFull);

  // Zones that push the text past 32 bytes, or the time out of range. RFC 3339's
  // widest zone still fits: 31 characters and the zero byte.
  struct zone_case {
    // The smallest zone is -35791394 hours and 8 minutes, about 4083 years. From year 5000 that is
    // still year 916, and the RFC 3339 text has 19 + 1 + 8 + 1 + 2 = 31 characters. The RFC 2822
    // form would need 37. From year 9000 forwards or 1000 backwards the time itself leaves the
    // valid years.
    record at;
    int32_t zone;
    const char* fn;
    const char* want;  // null: refused with an empty text
  } zones[] = {
      {{5000, 1, 1, 0, 0, 0, 0}, int32_t(0x7FFFFFFF), "cellRtcFormatRfc2822", nullptr},
      {{5000, 1, 1, 0, 0, 0, 0}, int32_t(-2147483647 - 1), "cellRtcFormatRfc2822", nullptr},
      {{5000, 1, 1, 0, 0, 0, 0}, int32_t(-2147483647 - 1), "cellRtcFormatRfc3339", "0916-12-08T21:52:00-35791394:08"},
      {{9000, 1, 1, 0, 0, 0, 0}, int32_t(0x7FFFFFFF), "cellRtcFormatRfc3339", nullptr},
      {{1000, 1, 1, 0, 0, 0, 0}, int32_t(-2147483647 - 1), "cellRtcFormatRfc3339", nullptr},
  };
  for (const zone_case& c : zones) {
    SCOPED_TRACE(std::string(c.fn) + " " + std::to_string(c.at.year) + " " + std::to_string(c.zone));
    put_tick(tick_of(c.at));
    // Fills the area with x so that each byte the call writes can be told from those it must leave
    // alone.
    std::memset(guest_host_ptr(kText), 'x', 64);
    EXPECT_EQ(call(c.fn, {kText, kIn, z(c.zone)}), c.want ? 0u : kErr);
    EXPECT_EQ(text(), c.want ? c.want : "");
    // On success the text and its zero fill bytes 0 to 31, so byte 32 must still be x. On refusal
    // just the zero at byte 0 is written, so byte 1 must be.
    EXPECT_EQ(guest_read8(kText + (c.want ? 32 : 1)), uint8_t('x'));
  }
  // Tick arithmetic wraps modulo 2^64 rather than overflowing.
  put_tick(~0ull);
  // Days are added as plain microseconds without a look at the calendar, so this call accepts a
  // tick that the year and month calls refuse.
  ASSERT_EQ(call("cellRtcTickAddDays", {kOut, kIn, 1}), 0u);
  EXPECT_EQ(out_tick(), 86400000000ull - 1);
  ASSERT_EQ(call("cellRtcTickAddSeconds", {kOut, kIn, 1ull << 62}), 0u);
  // 2^62 * 1000000 is 250000 * 2^64, which wraps to 0, so the expected tick equals the input.
  EXPECT_EQ(out_tick(), ~0ull + (1ull << 62) * 1000000ull);

  // Null pointers, and out-records that leave the guest space.
  const char* two_ptr[] = {"cellRtcGetTime_t", "cellRtcSetTick", "cellRtcGetTick", "cellRtcConvertUtcToLocalTime",
                           "cellRtcConvertLocalTimeToUtc"};
  for (const char* fn : two_ptr) {
    // Each pointer is tried as null on its own, so a check of only one of the two would show.
    EXPECT_EQ(call(fn, {0, kOut}), kErr) << fn;
    EXPECT_EQ(call(fn, {kIn, 0}), kErr) << fn;
  }
  for (const char* fn : {"cellRtcGetCurrentTick", "cellRtcGetCurrentClock", "cellRtcGetCurrentClockLocalTime",
                         "cellRtcGetCurrentClockUtc", "cellRtcSetTime_t"})
    EXPECT_EQ(call(fn, {0, 0}), kErr) << fn;
  put_tick(kEpochTick);
  EXPECT_EQ(call("cellRtcTickAddDays", {0, kIn, 1}), kErr);
  EXPECT_EQ(call("cellRtcTickAddDays", {kOut, 0, 1}), kErr);
  EXPECT_EQ(call("cellRtcFormatRfc2822", {0, kIn, 0}), kErr);
  EXPECT_EQ(call("cellRtcFormatRfc3339", {kText, 0, 0}), kErr);
  // Only 4 bytes are left before the end of the 32-bit space, too few for an 8-byte tick. The
  // record in the next call needs 16 and has 8. A test of the start address alone would let both
  // through.
  EXPECT_EQ(call("cellRtcGetCurrentTick", {0xFFFFFFFC}), kErr);
  EXPECT_EQ(call("cellRtcGetCurrentClockUtc", {0xFFFFFFF8}), kErr);
}
TEST(RtcRows, the_21_rows_answer_the_firmware_nids) {
  // Guest modules import these functions by number, while the tests above call them by name. A
  // wrong number would go unnoticed there, so each pair is checked here.
  tw_expect_main_rows({
      {"cellRtcGetCurrentTick", 0x9dafc0d9},
      {"cellRtcGetCurrentClock", 0x32c941cf},
      {"cellRtcGetCurrentClockLocalTime", 0x2cce9cf5},
      {"cellRtcGetCurrentClockUtc", 0xb8e08cad},
      {"cellRtcGetTime_t", 0xcb90c761},
      {"cellRtcSetTime_t", 0xbb543189},
      {"cellRtcSetTick", 0x99b13034},
      {"cellRtcGetTick", 0xc7bdb7eb},
      {"cellRtcTickAddYears", 0x332a74dd},
      {"cellRtcTickAddMonths", 0xe0ecbb45},
      {"cellRtcTickAddDays", 0x75744e2a},
      {"cellRtcTickAddHours", 0xd41d3bd2},
      {"cellRtcTickAddMinutes", 0x2f010bfa},
      {"cellRtcTickAddSeconds", 0xccce71bd},
      {"cellRtcTickAddMicroseconds", 0xf8509925},
      {"cellRtcConvertLocalTimeToUtc", 0x46ca7fe0},
      {"cellRtcConvertUtcToLocalTime", 0xc48d5002},
      {"cellRtcFormatRfc2822", 0x5491b9d5},
      {"cellRtcFormatRfc3339", 0xd9c0b463},
      {"cellRtcGetDayOfWeek", 0xc2d8cf95},
      {"cellRtcGetDaysInMonth", 0x5b6a0a1d},
  });
}
}  // namespace

// AddMonths and AddYears against a few lines of Python with the day clamp: random
// dates of years 1-9999 moved by random counts; a result outside those years is
// refused and writes nothing.
TEST_F(Rtc, add_months_and_years_match_python_with_the_day_clamp) {
  // For months, k counts from January of year 1: 2023-12 plus 2 gives 2023 * 12 + 12 + 2 - 13 =
  // 24277, hence year 2024, month 2. Negative k is raised to 0, so months are refused only past
  // 9999. Years wrap at 16 bits: 5 - 8 becomes 65533, which is refused. The fixed seed makes
  // failures repeatable.
  const char* script =
      "import calendar, random\n"
      "random.seed(25)\n"
      "for i in range(400):\n"
      "  y = random.randint(1, 9999); m = random.randint(1, 12)\n"
      "  d = random.randint(1, calendar.monthrange(y, m)[1])\n"
      "  if i % 2 == 0:\n"
      "    n = random.choice([random.randint(-24, 24), random.randint(-130000, 130000)])\n"
      "    k = max(y * 12 + m + n - 13, 0); Y = k // 12 + 1; M = k % 12 + 1\n"
      "  else:\n"
      "    n = random.choice([random.randint(-8, 8), random.randint(-12000, 12000)])\n"
      "    Y = (y + n) & 0xFFFF; M = m\n"
      "  ok = 1 <= Y <= 9999\n"
      "  D = min(d, calendar.monthrange(Y, M)[1]) if ok else 0\n"
      "  print(i % 2, y, m, d, n, int(ok), Y, M, D)\n";
  std::string out;
  ASSERT_EQ(tw_test_run("python3 -c " + tw_sh_quote(script), &out), 0) << out;
  std::istringstream in(out);
  int rows = 0, refused = 0;
  int kind, y, m, d, n, ok, Y, M, D;
  // Reading stops at the end or at the first row that is not nine numbers. A cut or garbled output
  // would pass quietly without the row count checked after the loop.
  while (in >> kind >> y >> m >> d >> n >> ok >> Y >> M >> D) {
    rows++;
    const char* fn = kind == 0 ? "cellRtcTickAddMonths" : "cellRtcTickAddYears";
    SCOPED_TRACE(std::string(fn) + " " + std::to_string(y) + "-" + std::to_string(m) + "-" + std::to_string(d) +
                 " by " + std::to_string(n));
    // The odd time of day must come through unchanged, since these calls move only the date.
    record from{uint16_t(y), uint16_t(m), uint16_t(d), 13, 14, 15, 16};
    put_tick(tick_of(from));
    guest_write64(kOut, 0x1234);
    if (!ok) {
      refused++;
      EXPECT_EQ(call(fn, {kOut, kIn, z(n)}), kErr);
      EXPECT_EQ(out_tick(), 0x1234u);
      continue;
    }
    ASSERT_EQ(call(fn, {kOut, kIn, z(n)}), 0u);
    guest_write64(kIn, out_tick());
    ASSERT_EQ(call("cellRtcSetTick", {kRec, kIn}), 0u);
    EXPECT_EQ(read_rec(), (record{uint16_t(Y), uint16_t(M), uint16_t(D), 13, 14, 15, 16}));
  }
  EXPECT_EQ(rows, 400);
  // Makes sure the random rows did reach the refusal branch; otherwise its checks would prove
  // nothing.
  EXPECT_GT(refused, 0);
}
