#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/error_codes.h"
#include "core/guest_mem.h"
#include "core/syscall.h"
#include "kernel/runtime_lib.h"
#include "tests/support/guest_fixture.h"

// The older lightweight mutex rows of the main table (no header: only the table names them).
uint64_t hle_legacy_lwmutex_create(TW_HLE_ARGS);
uint64_t hle_legacy_lwmutex_lock(TW_HLE_ARGS);
uint64_t hle_legacy_lwmutex_unlock(TW_HLE_ARGS);

namespace {

constexpr uint32_t kFmt = 0x00100000, kStrA = 0x00101000, kStrB = 0x00102000, kBuf = 0x00110000;

uint64_t dbits(double d) {
  uint64_t b;
  std::memcpy(&b, &d, 8);
  return b;
}

template <typename... A>
std::string host(const char* fmt, A... a) {
  char buf[4096];
  std::snprintf(buf, sizeof buf, fmt, a...);
  return buf;
}

// The snprintf row: r6-r10 carry the conversions.
std::string guest_snprintf(const std::string& fmt, std::vector<uint64_t> regs, uint32_t size = 4096,
                           uint64_t* ret = nullptr) {
  tw_test_put_string(kFmt, fmt);
  regs.resize(5, 0);
  guest_fill(kBuf, 0x7E, 8192);
  uint64_t n = hle_sys_snprintf(kBuf, size, kFmt, regs[0], regs[1], regs[2], regs[3], regs[4]);
  if (ret) *ret = n;
  std::string s = guest_read_string(kBuf, 8192);
  EXPECT_EQ(n, s.size()) << fmt;
  return s;
}

uint64_t host_word_for_n = 5;

// The process's peak resident size in KiB, from the kernel's status file.
uint64_t peak_resident_kib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6));
  return 0;
}

struct RuntimeLib : ::testing::Test {
  void SetUp() override {
    tw_test_guest_space();
    tw_test_put_string(kStrA, "ab");
    tw_test_put_string(kStrB, "hello");
  }
};

}  // namespace

TEST_F(RuntimeLib, printf_conversions_match_the_host_formatter) {
  struct row {
    const char* fmt;
    std::vector<uint64_t> regs;
    std::string want;
  };
  const double pi = 3.14159265358979;
  const std::vector<row> rows = {
      {"%d %s", {0xFFFFFFFF, kStrA}, host("%d %s", -1, "ab")},
      {"%x", {0x123456789ABCDEF0ull}, host("%x", 0x9ABCDEF0u)},
      {"%llx", {0x123456789ABCDEF0ull}, host("%llx", 0x123456789ABCDEF0ull)},
      {"%qd", {0xFFFFFFFFFFFFFFFEull}, host("%lld", -2ll)},
      {"%lld|%d", {0x100000000ull, 0x100000005ull}, host("%lld|%d", 0x100000000ll, 5)},
      {"%ld %lu", {0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFFFull}, host("%d %u", -1, 0xFFFFFFFFu)},  // 32-bit long
      {"%zu %jd", {0xFFFFFFFFFFFFFFFFull, 0x1FFFFFFFFull}, host("%llu %lld", 0xFFFFFFFFull, 0xFFFFFFFFll)},
      {"%hd %hhu %hx", {0x12345, 0x1FF, 0xFFFF0001}, host("%hd %hhu %hx", (short)0x2345, (unsigned char)0xFF, 1)},
      {"%p", {0x10}, "0x00000010"},
      {"%-#20p|", {0xABCDEF12}, "0xABCDEF12|"},
      {"%s|%10s|%-4.1s|", {0, kStrB, kStrA}, host("%s|%10s|%-4.1s|", "(null)", "hello", "ab")},
      {"100%% %d", {7}, host("100%% %d", 7)},
      {"%5%|%d", {9}, "%|9"},
      {"%f %.3e %g %G", {dbits(pi), dbits(1e10), dbits(0.0001), dbits(1e-20)},
       host("%f %.3e %g %G", pi, 1e10, 0.0001, 1e-20)},
      {"%+10.2f|%-8.1E|%Lf", {dbits(-2.5), dbits(12345.678), dbits(0.5)}, host("%+10.2f|%-8.1E|%f", -2.5, 12345.678, 0.5)},
      {"%c%c%3c%-3c|", {'h', 0x169, 'x', 'y'}, host("%c%c%3c%-3c|", 'h', 'i', 'x', 'y')},
      {"%+08d|% d|%-6u|%#o|%#X", {42, 7, 3, 8, 255}, host("%+08d|% d|%-6u|%#o|%#X", 42, 7, 3u, 8u, 255u)},
      {"%05.3d|%*d|%.*s", {9, 6, 42, 1, kStrB}, host("%05.3d|%*d|%.*s", 9, 6, 42, 1, "hello")},
      {"%i %o %X %u", {0x80000000, 8, 0xBEEF, 0x80000000}, host("%i %o %X %u", INT32_MIN, 8, 0xBEEF, 0x80000000u)},
  };
  for (const row& r : rows) {
    EXPECT_EQ(guest_snprintf(r.fmt, r.regs), r.want) << r.fmt;
  }
}

TEST_F(RuntimeLib, printf_row_prints_the_line_and_takes_later_arguments_from_the_stack) {
  tw_test_put_string(kFmt, "%d %s\n");
  testing::internal::CaptureStdout();
  uint64_t n = hle_sys_printf(kFmt, 0xFFFFFFFF, kStrA, 0, 0, 0, 0, 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[PS3] -1 ab\n");
  EXPECT_EQ(n, 6u);
  // Star widths take their own argument; arguments past r10 come from the caller's
  // parameter save area.
  ppu_context ctx{};
  ctx.gpr[1] = 0x00180000;
  ppu_tb.current = &ctx;
  guest_write64(0x00180000 + 48 + 8 * 8, 0xFFFFFFFD);   // 6th conversion argument of snprintf
  guest_write64(0x00180000 + 48 + 8 * 9, 5);
  guest_write64(0x00180000 + 48 + 8 * 10, 2);
  guest_write64(0x00180000 + 48 + 8 * 11, dbits(3.14159));
  EXPECT_EQ(guest_snprintf("%d %d %d %d %d|%-*d|%.*f", {1, 2, 3, 4, 5}),
            host("%d %d %d %d %d|%-*d|%.*f", 1, 2, 3, 4, 5, -3, 5, 2, 3.14159));
  ppu_tb.current = nullptr;
  // Without a known stack, missing arguments read as 0.
  EXPECT_EQ(guest_snprintf("%d %d %d %d %d %d %s", {1, 2, 3, 4, 5}), "1 2 3 4 5 0 (null)");
}

TEST_F(RuntimeLib, printf_survives_hostile_formats) {
  // %n writes nothing, wherever its argument points.
  guest_write32(0x00120000, 0x11111111);
  EXPECT_EQ(guest_snprintf("ab%ncd%hhn%lln", {0x00120000, 0x00120000, uintptr_t(&host_word_for_n)}), "abcd");
  EXPECT_EQ(host_word_for_n, 5u);
  EXPECT_EQ(guest_read32(0x00120000), 0x11111111u);
  // Huge widths and precisions are cut to one piece's room, quickly.
  auto t0 = std::chrono::steady_clock::now();
  std::string s = guest_snprintf("%999999999d|%.999999999f|%2147483647s", {1, dbits(1.0), kStrA}, 8192);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_LE(s.size(), 3u * 1023 + 2);
  EXPECT_EQ(guest_snprintf("%-2000d|", {5}).size(), 1023u + 1);
  // Endings inside a conversion, unknown conversions, overlong conversions.
  EXPECT_EQ(guest_snprintf("abc%", {}), "abc");
  EXPECT_EQ(guest_snprintf("abc%-08.", {1}), "abc");
  EXPECT_EQ(guest_snprintf("%y|%d", {1, 2}), "%y|2");
  EXPECT_EQ(guest_snprintf("%l5d|%lhd|%..3d|%d", {1, 2, 3, 4}), "%l5d|%lhd|%..3d|4");
  std::string longspec = "%" + std::string(40, '0') + "d";
  // 37 characters between the percent sign and the conversion at most: the 38th is taken as an unknown conversion.
  EXPECT_EQ(guest_snprintf(longspec + "|%d", {7, 8}), longspec + "|8");
  EXPECT_EQ(guest_snprintf("%ls %lc", {kStrB, 'z'}), "hello z");
  // A format that runs into the end of the guest space stops there.
  guest_write_bytes(0xFFFFFFFC, "ab%l", 4);
  guest_fill(kBuf, 0, 16);
  EXPECT_EQ(hle_sys_snprintf(kBuf, 16, 0xFFFFFFFC, 1, 0, 0, 0, 0), 2u);
  EXPECT_EQ(guest_read_string(kBuf, 16), "ab");
  // A string argument without a terminator before the end of the space.
  guest_write_bytes(0xFFFFFFFD, "xyz", 3);
  EXPECT_EQ(guest_snprintf("[%s]", {0xFFFFFFFD}), "[xyz]");
}

TEST_F(RuntimeLib, snprintf_and_sprintf_bounds) {
  uint64_t n = 0;
  EXPECT_EQ(guest_snprintf("abcdef", {}, 4, &n), "abc");
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(guest_read8(kBuf + 4), 0x7Eu);
  EXPECT_EQ(guest_snprintf("abcdef", {}, 0, &n), "");
  EXPECT_EQ(guest_read8(kBuf + 1), 0x7Eu);
  EXPECT_EQ(guest_snprintf("a%sz", {kStrB}, 5, &n), "ahel");
  // Null buffer or format: nothing is written.
  tw_test_put_string(kFmt, "text");
  EXPECT_EQ(hle_sys_sprintf(0, kFmt, 0, 0, 0, 0, 0, 0), 0u);
  EXPECT_EQ(hle_sys_snprintf(0, 100, kFmt, 0, 0, 0, 0, 0), 0u);
  guest_fill(kBuf, 0x7E, 4);
  EXPECT_EQ(hle_sys_sprintf(kBuf, 0, 0, 0, 0, 0, 0, 0), 0u);
  EXPECT_EQ(guest_read8(kBuf), 0u);
  // sprintf formats up to 64 KiB, but never past the end of the guest space.
  tw_test_put_string(kFmt, "%s%s");
  EXPECT_EQ(hle_sys_sprintf(kBuf, kFmt, kStrB, kStrA, 0, 0, 0, 0), 7u);
  EXPECT_EQ(guest_read_string(kBuf, 100), "helloab");
  EXPECT_EQ(hle_sys_sprintf(0xFFFFFFFA, kFmt, kStrB, kStrA, 0, 0, 0, 0), 5u);
  EXPECT_EQ(guest_read_string(0xFFFFFFFA, 6), "hello");
  EXPECT_EQ(hle_sys_snprintf(0xFFFFFFFE, 100, kFmt, kStrB, 0, 0, 0, 0), 1u);
}

TEST_F(RuntimeLib, trap_text) {
  testing::internal::CaptureStdout();
  hle_sys_trap_process(kStrB, 0, 0, 0, 0, 0, 0, 0);
  hle_sys_trap_process(0, 0, 0, 0, 0, 0, 0, 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[PS3] hello[PS3] (trap)\n");
}

TEST_F(RuntimeLib, string_rows_and_their_null_rules) {
  EXPECT_EQ(hle_sys_strlen(kStrB, 0, 0, 0, 0, 0, 0, 0), 5u);
  EXPECT_EQ(hle_sys_strlen(0, 0, 0, 0, 0, 0, 0, 0), 0u);
  guest_write_bytes(0xFFFFFFF0, "0123456789abcdef", 16);  // no terminator before the end
  EXPECT_EQ(hle_sys_strlen(0xFFFFFFF0, 0, 0, 0, 0, 0, 0, 0), 16u);

  guest_fill(kBuf, 0x7E, 64);
  EXPECT_EQ(hle_sys_strcpy(kBuf, kStrB, 0, 0, 0, 0, 0, 0), kBuf);
  EXPECT_EQ(guest_read_string(kBuf, 64), "hello");
  EXPECT_EQ(hle_sys_strcpy(kBuf, 0, 0, 0, 0, 0, 0, 0), kBuf);
  EXPECT_EQ(hle_sys_strcpy(0, kStrB, 0, 0, 0, 0, 0, 0), 0u);
  EXPECT_EQ(hle_sys_strcpy(0xFFFFFFFD, kStrB, 0, 0, 0, 0, 0, 0), 0xFFFFFFFDu);  // cut at the end
  EXPECT_EQ(guest_read8(0xFFFFFFFF), 'l');

  guest_fill(kBuf, 0x7E, 64);
  EXPECT_EQ(hle_sys_strncpy(kBuf, kStrA, 6, 0, 0, 0, 0, 0), 0u);
  uint8_t got[8];
  guest_read_bytes(kBuf, got, 8);
  EXPECT_EQ(std::vector<uint8_t>(got, got + 8), (std::vector<uint8_t>{'a', 'b', 0, 0, 0, 0, 0x7E, 0x7E}));
  EXPECT_EQ(hle_sys_strncpy(kBuf, kStrB, 3, 0, 0, 0, 0, 0), 0u);
  EXPECT_EQ(guest_read_string(kBuf, 64), "hel");
  EXPECT_EQ(hle_sys_strncpy(0, kStrB, 3, 0, 0, 0, 0, 0), lv2_err(CELL_EFAULT));
  EXPECT_EQ(hle_sys_strncpy(kBuf, 0, 3, 0, 0, 0, 0, 0), lv2_err(CELL_EFAULT));

  tw_test_put_string(kBuf, "ab");
  EXPECT_EQ(hle_sys_strcat(kBuf, kStrB, 0, 0, 0, 0, 0, 0), 0u);
  EXPECT_EQ(guest_read_string(kBuf, 64), "abhello");
  EXPECT_EQ(hle_sys_strcat(0, kStrB, 0, 0, 0, 0, 0, 0), lv2_err(CELL_EFAULT));
  EXPECT_EQ(hle_sys_strncat(kBuf, kStrB, 2, 0, 0, 0, 0, 0), kBuf);
  EXPECT_EQ(guest_read_string(kBuf, 64), "abhellohe");
  EXPECT_EQ(hle_sys_strncat(kBuf, 0, 2, 0, 0, 0, 0, 0), kBuf);

  struct cmp {
    uint32_t a, b;
    uint32_t n;
    uint32_t want;
  };
  tw_test_put_string(0x00130000, "hellp");
  for (cmp c : {cmp{kStrB, kStrB, 0, 0}, cmp{kStrB, 0x00130000, 0, 0xFFFFFFFF}, cmp{0x00130000, kStrB, 0, 1},
                cmp{kStrB, 0x00130000, 4, 0}, cmp{kStrA, kStrB, 0, 0xFFFFFFFF}, cmp{0, kStrB, 0, 0xFFFFFFFF},
                cmp{kStrB, 0, 3, 0xFFFFFFFF}}) {
    uint64_t r = c.n ? hle_sys_strncmp(c.a, c.b, c.n, 0, 0, 0, 0, 0) : hle_sys_strcmp(c.a, c.b, 0, 0, 0, 0, 0, 0);
    EXPECT_EQ(uint32_t(r), c.want) << std::hex << c.a << " " << c.b << " " << c.n;
  }
}

TEST_F(RuntimeLib, memory_rows_stay_inside_the_guest_space) {
  guest_fill(kBuf, 0, 32);
  EXPECT_EQ(hle_sys_memset(kBuf, 0x1AB, 16, 0, 0, 0, 0, 0), kBuf);
  EXPECT_EQ(guest_read32(kBuf + 12), 0xABABABABu);
  EXPECT_EQ(guest_read8(kBuf + 16), 0u);
  EXPECT_EQ(hle_sys_memset(0, 1, 16, 0, 0, 0, 0, 0), 0u);
  EXPECT_EQ(hle_sys_memset(0xFFFFFFF8, 0xCD, 0xFFFFFFFF, 0, 0, 0, 0, 0), 0xFFFFFFF8u);  // clamped
  EXPECT_EQ(guest_read64(0xFFFFFFF8), 0xCDCDCDCDCDCDCDCDull);

  tw_test_put_string(kBuf, "0123456789");
  EXPECT_EQ(hle_sys_memcpy(kBuf + 2, kBuf, 8, 0, 0, 0, 0, 0), kBuf + 2);  // overlapping, as memmove
  EXPECT_EQ(guest_read_string(kBuf, 64), "0101234567");
  EXPECT_EQ(hle_sys_memcpy(kBuf, 0, 8, 0, 0, 0, 0, 0), kBuf);
  EXPECT_EQ(hle_sys_memcpy(0xFFFFFFFC, kStrB, 0x100000, 0, 0, 0, 0, 0), 0xFFFFFFFCu);
  EXPECT_EQ(guest_read32(0xFFFFFFFC), 0x68656C6Cu);

  EXPECT_EQ(hle_sys_memcmp(kStrB, kStrB, 5, 0, 0, 0, 0, 0), 0u);
  EXPECT_EQ(int64_t(hle_sys_memcmp(kStrA, kStrB, 2, 0, 0, 0, 0, 0)), -1);
  EXPECT_EQ(int64_t(hle_sys_memcmp(kStrB, kStrA, 2, 0, 0, 0, 0, 0)), 1);
  EXPECT_EQ(hle_sys_memcmp(0, kStrA, 2, 0, 0, 0, 0, 0), 0u);

  struct conv {
    uint64_t in, up, low;
  };
  for (conv c : {conv{'a', 'A', 'a'}, conv{'Z', 'Z', 'z'}, conv{'5', '5', '5'}, conv{0xE9, 0xE9, 0xE9},
                 conv{0x100000061, 'A', 'a'}, conv{0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}}) {
    EXPECT_EQ(hle_sys_toupper(c.in, 0, 0, 0, 0, 0, 0, 0), c.up);
    EXPECT_EQ(hle_sys_tolower(c.in, 0, 0, 0, 0, 0, 0, 0), c.low);
  }
}

TEST_F(RuntimeLib, printf_random_formats_stay_in_their_buffers) {
  // Formats drawn from the characters that steer the formatter, registers that point
  // at strings, at the end of the guest space or nowhere: every output stays inside
  // its capacity, ends with a terminator and reports its own length.
  static const char kAlphabet[] = "%%%%%-+ #0123456789.*lhLqjztdiuxXoscpneEfFgGaAy%%ab\n";
  uint64_t seed = 0x9E3779B97F4A7C15ull;
  auto next = [&] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  const uint64_t pointers[] = {0, kStrA, kStrB, 0xFFFFFFFF, 0xFFFFFFF0, 0x7FFFFFFF, 0xFFFFFFFF00000000ull,
                               ~0ull, dbits(1e300), dbits(-0.0), 0x8000000000000000ull};
  guest_fill(0xFFFFFFF0, 'x', 16);
  const int rounds = std::getenv("TW_PRINTF_FUZZ") ? std::atoi(std::getenv("TW_PRINTF_FUZZ")) : 3000;
  for (int round = 0; round < rounds; round++) {
    size_t len = next() % 96;
    std::string fmt;
    // Every fourth format is made of any bytes at all.
    for (size_t i = 0; i < len; i++)
      fmt += round % 4 == 3 ? char(1 + next() % 255) : kAlphabet[next() % (sizeof kAlphabet - 1)];
    // Some formats sit at the very end of the guest space, without a terminator.
    uint32_t at = (next() & 3) == 0 ? uint32_t(0x100000000ull - fmt.size()) : kFmt;
    guest_write_bytes(at, fmt.data(), fmt.size());
    if (at == kFmt) guest_write8(kFmt + uint32_t(fmt.size()), 0);
    // Later arguments come from a caller's stack anywhere, up to the last bytes of the space.
    const uint32_t stacks[] = {0, 0x00180000, 0xFFFFFF00, 0xFFFFFFF8, 0xFFFFFFFF};
    guest_va va{{}, next() % 8, stacks[next() % std::size(stacks)]};
    for (auto& r : va.regs) r = (next() & 1) ? pointers[next() % std::size(pointers)] : next();
    size_t cap = next() % 3 == 0 ? next() % 8 : 1 + next() % 3000;
    std::vector<char> out(cap + 16, char(0x5A));
    guest_va again = va;
    size_t n = guest_printf_format(out.data(), cap, at, va);
    // The guest-memory writer gives the same bytes and nothing past its capacity.
    guest_fill(kBuf, 0x5A, cap + 16);
    ASSERT_EQ(guest_printf_to_guest(kBuf, cap, at, again), n) << fmt;
    std::vector<char> in_guest(cap + 16);
    guest_read_bytes(kBuf, in_guest.data(), in_guest.size());
    ASSERT_EQ(in_guest, out) << fmt;
    if (cap == 0) {
      EXPECT_EQ(n, 0u);
    } else {
      ASSERT_LT(n, cap) << fmt;
      ASSERT_EQ(out[n], 0) << fmt;
      ASSERT_EQ(std::strlen(out.data()), n) << fmt;
    }
    for (size_t i = cap; i < cap + 16; i++) ASSERT_EQ(out[i], char(0x5A)) << fmt << " cap " << cap;
  }
}

TEST_F(RuntimeLib, snprintf_with_a_huge_size_formats_only_what_it_needs) {
  // The size is the guest's word; the host never sets aside room for all of it.
  tw_test_put_string(kFmt, "%s-%d");
  guest_fill(kBuf, 0x7E, 16);
  uint64_t peak = peak_resident_kib();
  EXPECT_EQ(hle_sys_snprintf(kBuf, 0xFFFFFFFF, kFmt, kStrB, 42, 0, 0, 0), 8u);
  EXPECT_LT(peak_resident_kib() - peak, 64u * 1024);
  EXPECT_EQ(guest_read_string(kBuf, 16), "hello-42");
  EXPECT_EQ(guest_read8(kBuf + 9), 0x7Eu);
  // Longer texts than one staging piece arrive whole.
  tw_test_put_string(kFmt, "%1000d%1000d%1000d%1000d%1000d|%s");
  EXPECT_EQ(hle_sys_snprintf(kBuf, 0xFFFFFFFF, kFmt, 1, 2, 3, 4, 5), 5007u);
  std::string want;
  for (char d : std::string("12345")) want += std::string(999, ' ') + d;
  EXPECT_EQ(guest_read_string(kBuf, 8192), want + "|(null)");
}

TEST_F(RuntimeLib, string_copies_of_long_strings_cost_no_host_memory) {
  // A 64 MiB guest string copied to the last 16 bytes of the space: only what fits
  // is read and written.
  constexpr uint32_t kLong = 0x20000000, kLen = 64u << 20;
  guest_fill(kLong, 'x', kLen);
  guest_write8(kLong + kLen, 0);
  uint64_t peak = peak_resident_kib();
  EXPECT_EQ(hle_sys_strcpy(0xFFFFFFF0, kLong, 0, 0, 0, 0, 0, 0), 0xFFFFFFF0u);
  tw_test_put_string(0xFFFFFFF0, "abc");
  EXPECT_EQ(hle_sys_strcat(0xFFFFFFF0, kLong, 0, 0, 0, 0, 0, 0), 0u);
  EXPECT_EQ(hle_sys_strncpy(0xFFFFFFF0, kLong, 0xFFFFFFFF, 0, 0, 0, 0, 0), 0u);
  EXPECT_LT(peak_resident_kib() - peak, 16u * 1024);
  EXPECT_EQ(guest_read_string(0xFFFFFFF0, 16), std::string(16, 'x'));
  tw_test_put_string(0xFFFFFFF0, "abc");
  EXPECT_EQ(hle_sys_strncat(0xFFFFFFF0, kLong, 5, 0, 0, 0, 0, 0), 0xFFFFFFF0u);
  EXPECT_EQ(guest_read_string(0xFFFFFFF0, 16), "abcxxxxx");
}

TEST_F(RuntimeLib, legacy_lwmutex_waits_out_any_guest_timeout) {
  constexpr uint32_t kMutex = 0x00140000;
  guest_fill(kMutex, 0, 24);
  ASSERT_EQ(hle_legacy_lwmutex_create(kMutex, 0, 0, 0, 0, 0, 0, 0), 0u);
  ASSERT_EQ(hle_legacy_lwmutex_lock(kMutex, 0, 0, 0, 0, 0, 0, 0), 0u);
  // Timeouts too large for the host clock mean "wait", not "already timed out".
  for (uint64_t timeout : {~0ull, 1ull << 62}) {
    uint64_t rc = 1;
    std::thread waiter([&] {
      rc = hle_legacy_lwmutex_lock(kMutex, timeout, 0, 0, 0, 0, 0, 0);
      if (rc == 0) hle_legacy_lwmutex_unlock(kMutex, 0, 0, 0, 0, 0, 0, 0);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(hle_legacy_lwmutex_unlock(kMutex, 0, 0, 0, 0, 0, 0, 0), 0u);
    waiter.join();
    EXPECT_EQ(rc, 0u) << std::hex << timeout;
    ASSERT_EQ(hle_legacy_lwmutex_lock(kMutex, 0, 0, 0, 0, 0, 0, 0), 0u);
  }
}
