/*
 * Builds ELF images byte by byte, writes them to a temporary directory, runs ppu_load_elf on them
 * and checks four results: the returned entry, the text on stderr, the bytes in guest memory, and
 * the globals ppu_loaded_segments and ppu_tls_template. A load overwrites those globals, so each
 * check belongs to the load just before it. Guest memory is written directly through vm_base, so
 * tests first fill the ranges they care about with marker bytes, to tell a loader write from old
 * contents. Most images come from ppu_elf_builder, one test mutates raw bytes at random, and the
 * last compares the loader with readelf on a file linked by binutils.
 */
#include "core/elf_loader.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <random>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/env.h"
#include "core/guest_mem.h"
#include "core/vm.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/test_util.h"
#include "tools/ppu_elf_builder.h"

namespace {

namespace fs = std::filesystem;

// Byte i is seed + 7 * i modulo 256, so pattern(3, 1) is 1, 8, 15. As 7 is odd, 256 bytes in a row
// all differ, and a copy shifted by a few bytes cannot compare equal.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = uint8_t(seed + i * 7);
  return v;
}

// Gives each test its own directory and puts the loader's address bound back afterwards.
class ElfLoader : public ::testing::Test {
 protected:
  void SetUp() override {
    tw_test_guest_space();
    // The clock value and the test name together keep parallel or repeated runs out of each
    // other's files.
    dir_ = fs::temp_directory_path() / ("tw_elf_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // Some tests set a non-zero bound; 0 restores the full 4 GiB, so the next test does not
    // inherit a smaller space.
    vm_set_fast_limit(0);
    // With an error_code, remove_all reports failure there instead of throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string write_file(const std::string& name, const std::vector<uint8_t>& bytes) {
    std::string p = (dir_ / name).string();
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // loader can open a complete file.
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return p;
  }
  // Loads, capturing what the loader printed.
  uint32_t load(const std::vector<uint8_t>& bytes, std::string* err) {
    // The name is the same on each call, so a second load in one test replaces the first file.
    std::string p = write_file("t.elf", bytes);
    ::testing::internal::CaptureStderr();
    uint32_t r = ppu_load_elf(p.c_str());
    *err = ::testing::internal::GetCapturedStderr();
    return r;
  }
  static bool guest_equals(uint32_t ea, const std::vector<uint8_t>& want) {
    // There is no range check here: the caller must pass an ea whose whole range lies in guest
    // space.
    return std::memcmp(vm_base + ea, want.data(), want.size()) == 0;
  }
  static bool guest_all(uint32_t ea, uint8_t byte, size_t n) {
    for (size_t i = 0; i < n; i++)
      if (vm_base[ea + i] != byte) return false;
    return true;
  }
  fs::path dir_;
};

TEST_F(ElfLoader, CopiesLoadSegmentsAndZeroFillsTheirBss) {
  // Without the marker, memory that happened to be zero already would pass the BSS check below.
  guest_fill(0x40000, 0xCC, 0x1000);  // old contents where the BSS goes
  ppu_elf_builder b;
  b.entry = 0x50000;
  auto text = pattern(0x100, 1);
  // 0x100 file bytes in 0x1000 of memory: 0x40000..0x400FF are copied and the remaining 0xF00
  // bytes from 0x40100 must become zero.
  b.load(0x40000, text, 0x1000);
  b.load(0x50000, pattern(0x10, 9), 0x10, kPfR);
  std::string err;
  ASSERT_EQ(load(b.build(), &err), 0x50000u);
  EXPECT_TRUE(guest_equals(0x40000, text));
  EXPECT_TRUE(guest_all(0x40100, 0, 0xF00));
  ASSERT_EQ(ppu_loaded_segments.size(), 2u);
  EXPECT_EQ(ppu_loaded_segments[0].start, 0x40000u);
  // A recorded end is exclusive and comes from the memory size: 0x40000 + 0x1000.
  EXPECT_EQ(ppu_loaded_segments[0].end, 0x41000u);
  EXPECT_EQ(ppu_loaded_segments[1].end, 0x50010u);
  EXPECT_NE(err.find("[ppu] loaded 2 PT_LOAD segments, entry OPD 0x00050000\n"), std::string::npos) << err;
  // A memory size of 0 stands for a file without a TLS header.
  EXPECT_EQ(ppu_tls_template.memsz, 0u);
}

TEST_F(ElfLoader, LastTlsHeaderIsTheTemplateAndEmptyLoadsAreIgnored) {
  ppu_elf_builder b;
  b.entry = 0x20000;
  // Both TLS headers describe parts of this segment's 0x40 file bytes: 0x60010..0x60017 and
  // 0x60020..0x6002F.
  size_t d = b.load(0x60000, pattern(0x40, 3), 0x100);
  b.tls(d, 0x60010, 0x8, 0x20);
  b.tls(d, 0x60020, 0x10, 0x48);
  b.load(0x70000, {}, 0);  // memory size 0: nothing at all
  std::string err;
  ASSERT_EQ(load(b.build(), &err), 0x20000u);
  // Both headers are reported on stderr, but the second overwrites the first in the template.
  EXPECT_EQ(ppu_tls_template.addr, 0x60020u);
  EXPECT_EQ(ppu_tls_template.filesz, 0x10u);
  EXPECT_EQ(ppu_tls_template.memsz, 0x48u);
  EXPECT_NE(err.find("[ppu] PT_TLS template vaddr=0x00060010 filesz=0x8 memsz=0x20\n"), std::string::npos);
  EXPECT_NE(err.find("[ppu] PT_TLS template vaddr=0x00060020 filesz=0x10 memsz=0x48\n"), std::string::npos);
  EXPECT_EQ(ppu_loaded_segments.size(), 1u);
  // An empty load segment is passed over silently: it is neither recorded, counted nor reported as
  // skipped.
  EXPECT_EQ(err.find("skipped"), std::string::npos) << err;
  EXPECT_NE(err.find("loaded 1 PT_LOAD"), std::string::npos);
}

TEST_F(ElfLoader, RefusesFilesThatAreNotBigEndian64BitElf) {
  ppu_elf_builder good;
  good.entry = 0x20000;
  // A valid image is the base, so each altered row below differs from it in one byte and can be
  // refused for that reason alone.
  std::vector<uint8_t> ok = good.build();
  struct row {
    const char* what;
    std::vector<uint8_t> bytes;
  } rows[] = {
      {"empty", {}},
      {"63 bytes", std::vector<uint8_t>(ok.begin(), ok.begin() + 63)},
      {"little-endian", ok},
      {"32-bit", ok},
      {"bad magic", ok},
  };
  // In the ELF identification, byte 5 is the data encoding (1 is little-endian), byte 4 the class
  // (1 is 32-bit) and bytes 1 to 3 the letters "ELF". The 63-byte row is one short of the 64-byte
  // header.
  rows[2].bytes[5] = 1;
  rows[3].bytes[4] = 1;
  rows[4].bytes[1] = 'e';
  for (const row& r : rows) {
    std::string err;
    EXPECT_EQ(load(r.bytes, &err), 0u) << r.what;
    // The whole output is compared, so a refused file must print this line and nothing else.
    EXPECT_EQ(err, "[ppu] not a 64-bit big-endian ELF\n") << r.what;
  }
  std::string err;
  ::testing::internal::CaptureStderr();
  // Called directly because load() would create the file that has to be absent here.
  EXPECT_EQ(ppu_load_elf((dir_ / "none.elf").c_str()), 0u);
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[ppu] cannot open " + (dir_ / "none.elf").string() + ": No such file or directory\n");
}

// What stands at the path must be a regular file: a FIFO without a writer (which an
// ordinary open would wait on for good), a directory or an unreadable file is refused
// at once, saying why.
TEST_F(ElfLoader, RefusesWhatIsNoRegularFileWithoutWaitingOnIt) {
  std::string fifo = (dir_ / "stream").string(), folder = (dir_ / "folder").string(),
              locked = (dir_ / "locked.elf").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_directories(folder);
  std::ofstream(locked, std::ios::binary) << "abc";
  std::filesystem::permissions(locked, std::filesystem::perms::none);
  // A privileged user can read the file in spite of its permission bits; the loader would then
  // open it, so that row is left out.
  bool locked_readable = std::ifstream(locked).is_open();  // so for a privileged user
  struct row {
    std::string path, why;
  } rows[] = {{fifo, "not a regular file"}, {folder, "is a directory"}, {locked, "Permission denied"}};
  for (const row& r : rows) {
    if (r.path == locked && locked_readable) continue;
    // The load runs on another thread so that this one can notice when it never returns.
    auto done = std::async(std::launch::async, [&] {
      ::testing::internal::CaptureStderr();
      uint32_t got = ppu_load_elf(r.path.c_str());
      return std::make_pair(got, ::testing::internal::GetCapturedStderr());
    });
    if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      // The blocked open cannot be taken back: end the test process with the finding.
      std::fprintf(stdout, "the loader blocked on %s\n", r.path.c_str());
      // _Exit does not flush stdio buffers, so the message would be lost without this.
      std::fflush(stdout);
      // Returning normally would hang: the destructor of a future from std::async waits for its
      // thread, which is still stuck in the open.
      std::_Exit(1);
    }
    auto [got, err] = done.get();
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(err, "[ppu] cannot open " + r.path + ": " + r.why + "\n");
  }
  std::filesystem::permissions(locked, std::filesystem::perms::owner_all);
}

// Each bad segment is skipped with its message; a good one beside it still loads,
// and nothing lands outside the guest space or below a bound.
TEST_F(ElfLoader, SkipsSegmentsThatDoNotFitTheFileOrTheGuestSpace) {
  // A limit of 0 means the bound is 4 GiB. The wrapping rows need sums that do not overflow:
  // 0xFFFFFFFFFFFFFF00 + 0x200 is 0x100 in 64 bits, and 0x80000 + 0xFFFFFFFFFFFFFFF0 is 0x7FFF0,
  // both of which look harmless to a plain end check.
  struct row {
    const char* what;
    uint64_t vaddr, filesz, memsz;
    std::optional<uint64_t> offset;
    uint32_t limit;
    const char* message;
  } rows[] = {
      {"file range past the file", 0x80000, 0x100, 0x100, 0x10000, 0,
       "[ppu] segment 0 file range 0x10000+0x100 exceeds ELF"},
      {"file offset wraps", 0x80000, 0x200, 0x200, 0xFFFFFFFFFFFFFF00ull, 0,
       "[ppu] segment 0 file range 0xFFFFFFFFFFFFFF00+0x200 exceeds ELF"},
      {"runs over the 4 GiB top", 0xFFFFF000, 0x10, 0x2000, {}, 0,
       "[ppu] segment 0 vaddr 0xFFFFF000+0x2000 exceeds VM (0x100000000), skipped\n"},
      {"starts past the top", 0x100000000ull, 0x10, 0x10, {}, 0,
       "[ppu] segment 0 vaddr 0x100000000+0x10 exceeds VM (0x100000000), skipped\n"},
      {"memory size wraps", 0x80000, 0x10, 0xFFFFFFFFFFFFFFF0ull, {}, 0,
       "[ppu] segment 0 vaddr 0x80000+0xFFFFFFFFFFFFFFF0 exceeds VM"},
      {"file size above memory size runs over the top", 0xFFFFFF00, 0x200, 0x10, {}, 0,
       "[ppu] segment 0 vaddr 0xFFFFFF00+0x200 exceeds VM"},
      {"past a non-zero bound", 0x1FFFF000, 0x10, 0x2000, {}, 0x20000000,
       "[ppu] segment 0 vaddr 0x1FFFF000+0x2000 exceeds VM (0x20000000), skipped\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    vm_set_fast_limit(r.limit);
    // Watches the 16 bytes at the segment's start. A start at 0x100000000 would be cut to 0 by the
    // 32-bit cast, so that row gets no watch; the comparison also keeps all 16 bytes below the
    // top.
    uint64_t watch = r.vaddr < 0xFFFFFFF0ull ? r.vaddr : 0;
    if (watch) guest_fill(uint32_t(watch), 0xEE, 16);
    ppu_elf_segment bad;
    bad.vaddr = r.vaddr;
    bad.bytes = pattern(size_t(std::min<uint64_t>(r.filesz, 0x1000)), 5);
    bad.filesz = r.filesz;
    bad.memsz = r.memsz;
    bad.offset = r.offset;
    ppu_elf_builder b;
    b.entry = 0x90000;
    b.add(bad);
    auto good = pattern(0x20, 77);
    b.load(0x90000, good, 0x40);
    std::string err;
    EXPECT_EQ(load(b.build(), &err), 0x90000u);
    EXPECT_NE(err.find(r.message), std::string::npos) << err;
    EXPECT_NE(err.find("loaded 1 PT_LOAD segments"), std::string::npos) << err;
    // The good segment is header 1 in the file but entry 0 here, since a skipped one leaves no
    // record.
    ASSERT_EQ(ppu_loaded_segments.size(), 1u);
    EXPECT_EQ(ppu_loaded_segments[0].start, 0x90000u);
    EXPECT_TRUE(guest_equals(0x90000, good));
    if (watch) { EXPECT_TRUE(guest_all(uint32_t(watch), 0xEE, 16)); }
  }
}

// A 120-byte file whose one header, read 65535 times (entry size 0), asks for a BSS
// of nearly the whole space: the committed bytes in it are zeroed every time, the
// rest is stepped over without touching it.
TEST_F(ElfLoader, ARepeatedHugeBssZeroesWhatIsCommittedAndCostsLittle) {
  // The BSS runs from 0x00100000 to 0xFFFF0000 (0x00100000 + 0xFFEF0000). The marks lie near its
  // start, in its middle and in its last 16 bytes.
  const uint32_t marks[] = {0x00230010, 0x7FFFFFF0, 0xFFFEFFF0};
  for (uint32_t m : marks) guest_fill(m, 0xCC, 16);
  guest_fill(0xFFFF0000, 0xCC, 16);  // just past the BSS
  ppu_elf_builder b;
  b.entry = 0x20000;
  b.load(0x00100000, {}, 0xFFEF0000);
  // With a step of 0 between headers, each of the 65535 reads finds the same one.
  b.phentsize = 0;
  b.phnum = 0xFFFF;
  auto t0 = std::chrono::steady_clock::now();
  std::string err;
  EXPECT_EQ(load(b.build(), &err), 0x20000u);
  auto took = std::chrono::steady_clock::now() - t0;
  // Touching almost 4 GiB 65535 times would be about 256 TiB of writes, so a loader that does not
  // step over uncommitted memory cannot meet this limit.
  EXPECT_LT(took, std::chrono::seconds(30 * tw_sanitizer_slowdown));
  EXPECT_NE(err.find("[ppu] loaded 65535 PT_LOAD segments, entry OPD 0x00020000\n"), std::string::npos) << err;
  for (uint32_t m : marks) EXPECT_TRUE(guest_all(m, 0, 16)) << std::hex << m;
  EXPECT_TRUE(guest_all(0xFFFF0000, 0xCC, 16));
}

TEST_F(ElfLoader, FileSizeAboveMemorySizeCopiesTheFileBytesAndRecordsTheLargerEnd) {
  ppu_elf_segment s;
  s.vaddr = 0xA0000;
  s.bytes = pattern(0x200, 11);
  // The memory size is half the file size of 0x200, so there is no BSS; an unsigned memsz - filesz
  // would wrap to a huge count. The markers from 0xA0200 on show that nothing was zeroed.
  s.memsz = 0x100;
  guest_fill(0xA0000, 0xCC, 0x300);
  ppu_elf_builder b;
  b.entry = 0xA0000;
  b.add(s);
  std::string err;
  ASSERT_EQ(load(b.build(), &err), 0xA0000u);
  EXPECT_TRUE(guest_equals(0xA0000, s.bytes));
  EXPECT_TRUE(guest_all(0xA0200, 0xCC, 0x100));
  ASSERT_EQ(ppu_loaded_segments.size(), 1u);
  EXPECT_EQ(ppu_loaded_segments[0].end, 0xA0200u);
}

TEST_F(ElfLoader, TruncatedProgramHeadersStopTheWalkAtTheLastWholeHeader) {
  // BSS-only segments keep the file at the end of the header table.
  ppu_elf_builder b;
  b.entry = 0x20000;
  b.load(0xB0000, {}, 0x100);
  b.load(0xB1000, {}, 0x100);
  // Five headers are claimed but two are present: the file ends at 64 + 2 * 56 = 176 bytes,
  // exactly where the third would start.
  b.phnum = 5;
  std::string err;
  EXPECT_EQ(load(b.build(), &err), 0x20000u);
  EXPECT_EQ(ppu_loaded_segments.size(), 2u);

  b.segment(0).offset = 0;  // its (empty) file range stays inside the cut file
  std::vector<uint8_t> cut = b.build();
  // Leaves the ELF header, one whole program header and 30 of the second one's 56 bytes.
  cut.resize(64 + 56 + 30);
  EXPECT_EQ(load(cut, &err), 0x20000u);
  ASSERT_EQ(ppu_loaded_segments.size(), 1u);
  EXPECT_EQ(ppu_loaded_segments[0].start, 0xB0000u);

  ppu_elf_builder far;
  far.entry = 0x20000;
  far.load(0xB0000, {}, 0x100);
  // Adding a header's 56 bytes to this offset wraps to 0x28, which a plain end check would take as
  // inside the file.
  far.phoff = 0xFFFFFFFFFFFFFFF0ull;
  EXPECT_EQ(load(far.build(), &err), 0x20000u);
  // The load before left one segment, so an empty list also shows that each load starts its list
  // afresh.
  EXPECT_TRUE(ppu_loaded_segments.empty());
  EXPECT_NE(err.find("loaded 0 PT_LOAD segments"), std::string::npos);
}

TEST_F(ElfLoader, ExtentQueryAnswersTheEndOfOverlappingSegments) {
  // The list is set by hand, as the query needs no loaded file. It answers the highest end among
  // the segments that the half-open range overlaps, or the range's own start when there are none.
  ppu_loaded_segments = {{0x10000, 0x20000}, {0x30000, 0x38000}};
  EXPECT_EQ(ppu_loaded_extent_query(0x8000, 0x9000), 0x8000u);
  EXPECT_EQ(ppu_loaded_extent_query(0x18000, 0x19000), 0x20000u);
  // The range includes one byte of the first segment, 0x10000, and that is enough.
  EXPECT_EQ(ppu_loaded_extent_query(0x8000, 0x10001), 0x20000u);
  EXPECT_EQ(ppu_loaded_extent_query(0x20000, 0x30000), 0x20000u);  // touching is not overlapping
  // Overlaps both segments, so the larger end wins.
  EXPECT_EQ(ppu_loaded_extent_query(0x1F000, 0x31000), 0x38000u);
}

// Polls for at least two seconds in 2 ms steps, then tests once more, so a condition met during
// the last sleep still counts.
bool wait_for(const std::function<bool()>& done) {
  for (int i = 0; i < 1000; i++) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done();
}

TEST_F(ElfLoader, PokeAndKeepSwitchesHoldGuestMemory) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the holders store into guest memory without synchronisation, as the game's own threads do";
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
  GTEST_SKIP() << "the holders store into guest memory without synchronisation, as the game's own threads do";
#endif
#endif
  ::setenv("PPU_POKE8", "0xC0000:AB, C0001 CD", 1);
  ::setenv("PPU_POKE", "C0010:DEADBEEF", 1);
  ::setenv("PPU_KEEP_EA", "C0100:0x10", 1);
  // Comes after the setenv calls and before the load, so that the loader sees the new values.
  env_cache_reset();
  // Must precede the load: the keep switch snapshots these bytes and later puts them back.
  guest_fill(0xC0100, 0x11, 0x10);
  ppu_elf_builder b;
  b.entry = 0x20000;
  std::string err;
  ASSERT_EQ(load(b.build(), &err), 0x20000u);
  // The poke8 list accepts addresses with or without 0x, a colon or a space before the value, and
  // a comma between entries.
  EXPECT_NE(err.find("[poke8] holding 0x000C0000 = 0xAB\n[poke8] holding 0x000C0001 = 0xCD\n"), std::string::npos)
      << err;
  EXPECT_NE(err.find("[poke] holding 0x000C0010 = 0xDEADBEEF\n"), std::string::npos);
  // The second number is a length, not an end: 0xC0100 + 0x10 gives 0xC0110.
  EXPECT_NE(err.find("[keep] snapshotting 0x000C0100..0x000C0110 and restoring it\n"), std::string::npos);
  EXPECT_TRUE(wait_for([] { return guest_read8(0xC0000) == 0xAB && guest_read8(0xC0001) == 0xCD; }));
  EXPECT_TRUE(wait_for([] { return guest_read32(0xC0010) == 0xDEADBEEF; }));
  vm_base[0xC0105] = 0x99;
  EXPECT_TRUE(wait_for([] { return vm_base[0xC0105] == 0x11; }));
  // Overwriting a byte that was already seen held shows that the value is stored again and again,
  // not once at load time.
  vm_base[0xC0000] = 0;
  EXPECT_TRUE(wait_for([] { return guest_read8(0xC0000) == 0xAB; }));
}

// Files made of random bytes and of headers whose fields take edge values: the
// loader refuses or skips what does not fit and never writes outside the space.
TEST_F(ElfLoader, HostileFilesNeverLoadOutsideTheGuestSpace) {
  // The fixed seed makes each run produce the same files, so a failing iteration number can be
  // reproduced.
  std::mt19937_64 rng(20261218);
  auto pick = [&](std::initializer_list<uint64_t> v) { return *(v.begin() + rng() % v.size()); };
  // Writes the low n bytes of v in big-endian order, dropping those past the end of the file: v =
  // 0x0102 with n = 2 stores 01, 02.
  auto put = [](std::vector<uint8_t>& f, uint64_t off, uint64_t v, int n) {
    for (int i = 0; i < n; i++)
      if (off + i < f.size()) f[size_t(off + i)] = uint8_t(v >> (8 * (n - 1 - i)));
  };
  constexpr uint32_t kLimit = 0x40000000;
  int refused = 0, loaded_any = 0;
  for (int iter = 0; iter < 1000; iter++) {
    SCOPED_TRACE(iter);
    std::vector<uint8_t> f(size_t(rng() % 2048));
    for (uint8_t& b : f) b = uint8_t(rng());
    // Every eighth file stays purely random, as do files too short for an ELF header.
    bool elf = iter % 8 != 0 && f.size() >= 64;
    if (elf) {
      const uint64_t len = f.size();
      // The literal is split after \x7F because the E that follows is a hex digit and would join
      // the escape. The two 2s select 64-bit and big-endian.
      std::memcpy(f.data(), "\x7F" "ELF\x02\x02", 6);
      // Offset 24 is the entry address.
      put(f, 24, pick({0x20000, 0, 0xFFFFFFFFull, 0x1FFFFFFFFull, rng()}), 8);
      uint64_t phoff = pick({64, 64, 64, 64, len - 56, len - 30, len, len + 1, 0xFFFFFFFFFFFFFFF8ull,
                             0x8000000000000000ull, 0xFFFFFFFFull, rng()});
      // A third of the files keep a well-formed table, so that segments do load.
      bool table = iter % 3 == 0;
      // Offsets 32, 54 and 56 hold the program header table's offset, entry size and entry count.
      put(f, 32, table ? 64 : phoff, 8);
      put(f, 54, table ? 56 : pick({56, 56, 0, 1, 57, 0xFFFF, rng() & 0xFFFF}), 2);
      put(f, 56, table ? 8 : pick({0, 1, 3, 8, 8, 8, 0xFFFF, rng() & 0xFFFF}), 2);
      // Program headers where the table starts, with fields on their edges.
      for (uint64_t h = 64; h + 56 <= len && h < 64 + 56 * 8; h += 56) {
        // Type 1 is a load segment, 7 is TLS and 0 is an unused entry. The fields below are file
        // offset (8), address (16), file size (32) and memory size (40).
        put(f, h, pick({1, 1, 1, 7, 0}), 4);
        put(f, h + 8, pick({0, 64, len, len - 1, len + 1, 0xFFFFFFFFFFFFFF00ull, rng() % len, rng() % len}), 8);
        put(f, h + 16, pick({0x10000, 0, 0xFFFFFFF0ull, 0xFFFFFFFFull, 0x100000000ull, kLimit - 8,
                             0xFFFFFFFFFFFFFFF0ull, rng() & 0xFFFFFFFF}), 8);
        put(f, h + 32, pick({0, 16, len, len + 1, 0xFFFFFFFFFFFFFFFFull, 0x8000000000000000ull, rng() % 256, rng() % 256}), 8);
        put(f, h + 40, pick({0, 16, 0x1000, 0xFFFFFFFFull, 0x100000000ull, 0xFFFFFFFFFFFFFFF0ull, rng() % 256}), 8);
      }
    }
    // Every other file loads under a non-zero bound with a marked line above it.
    uint32_t bound_limit = iter % 2 ? kLimit : 0;
    vm_set_fast_limit(bound_limit);
    // Marked anew each time, because the iterations without a bound may load over this line.
    if (bound_limit) std::memset(vm_base + kLimit, 0xEE, 64);
    std::string err;
    uint32_t entry = load(f, &err);
    // An entry of 0 does not prove a refusal, as 0 is among the entry values picked above; the
    // message decides.
    if (!elf || entry == 0) {
      if (err.find("not a 64-bit big-endian ELF") != std::string::npos) refused++;
    } else {
      EXPECT_NE(err.find("PT_LOAD segments, entry OPD"), std::string::npos) << err;
    }
    const uint64_t bound = bound_limit ? bound_limit : 0x100000000ull;
    for (const ppu_segment& s : ppu_loaded_segments) {
      EXPECT_LT(s.start, s.end);
      EXPECT_LE(s.end, bound);
    }
    if (!ppu_loaded_segments.empty()) loaded_any++;
    if (bound_limit) { EXPECT_TRUE(guest_all(kLimit, 0xEE, 64)); }
  }
  // Guards against a run that tests nothing: iterations divisible by 8 alone give 125 random
  // files, and well-formed tables must make some segments load.
  EXPECT_GT(refused, 100);
  EXPECT_GT(loaded_any, 50);
}

// ELFs linked by a real toolchain: the loader agrees with readelf.

struct readelf_seg {
  std::string type;
  uint64_t offset, vaddr, filesz, memsz;
};

// Keeps the LOAD and TLS rows of readelf's program header listing. The physical address is read
// just to reach the sizes after it.
std::vector<readelf_seg> readelf_segments(const std::string& out) {
  std::vector<readelf_seg> v;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    readelf_seg s;
    std::string off, va, pa, fsz, msz;
    // Lines with fewer than six words, such as blank lines and short headings, are dropped here;
    // longer ones fall to the type test.
    if (!(ls >> s.type >> off >> va >> pa >> fsz >> msz)) continue;
    if (s.type != "LOAD" && s.type != "TLS") continue;
    s.offset = std::stoull(off, nullptr, 16);
    s.vaddr = std::stoull(va, nullptr, 16);
    s.filesz = std::stoull(fsz, nullptr, 16);
    s.memsz = std::stoull(msz, nullptr, 16);
    v.push_back(s);
  }
  return v;
}

TEST_F(ElfLoader, AgreesWithReadelfOnAnExecutableLinkedByBinutils) {
  if (tw_test_run("command -v powerpc64-linux-gnu-as && command -v powerpc64-linux-gnu-ld && command -v readelf",
                  nullptr) != 0)
    GTEST_SKIP() << "binutils for powerpc64 are not installed";
  // _start labels three quadwords in .opd, a function descriptor, so the entry is the address of
  // data and not of code. .tdata holds 16 bytes and .tbss 72, while the 0x5000 bytes of .bss make
  // a load segment larger in memory than in the file.
  const char* src = R"(
	.section ".opd","aw"
	.align 3
	.globl _start
_start:
	.quad .L.start, .TOC.@tocbase, 0
	.text
.L.start:
	li 3, 0
	ld 9, 0(2)
	blr
	.data
	.align 3
counter:
	.quad 0x0102030405060708
	.section ".tdata","awT",@progbits
	.align 3
tls_word:
	.quad 0x1122334455667788
	.quad 0x99AABBCCDDEEFF00
	.section ".tbss","awT",@nobits
	.align 3
tls_zero:
	.zero 72
	.bss
	.align 4
buffer:
	.zero 0x5000
)";
  std::ofstream((dir_ / "t.s").string()) << src;
  std::string out;
  const std::string d = dir_.string();
  auto quoted = [&](const char* leaf) { return tw_sh_quote((dir_ / leaf).string()); };
  ASSERT_EQ(tw_test_run("powerpc64-linux-gnu-as -a64 -o " + quoted("t.o") + " " + quoted("t.s"), &out), 0) << out;
  ASSERT_EQ(tw_test_run("powerpc64-linux-gnu-ld -o " + quoted("t.elf") + " " + quoted("t.o"), &out), 0) << out;
  const std::string elf_q = quoted("t.elf");
  std::string program_headers, header;
  // -W keeps each program header on one line, which readelf_segments relies on.
  ASSERT_EQ(tw_test_run("readelf -lW " + elf_q, &program_headers), 0);
  ASSERT_EQ(tw_test_run("readelf -hW " + elf_q, &header), 0);
  std::vector<readelf_seg> want = readelf_segments(program_headers);

  std::ifstream f(d + "/t.elf", std::ios::binary);
  // The extra parentheses stop this from being parsed as a function declaration.
  std::vector<uint8_t> file((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  ::testing::internal::CaptureStderr();
  uint32_t entry = ppu_load_elf((d + "/t.elf").c_str());
  std::string err = ::testing::internal::GetCapturedStderr();

  size_t at = header.find("Entry point address:");
  ASSERT_NE(at, std::string::npos);
  // The label is 20 characters long; stoull skips the spaces after it and accepts the 0x prefix in
  // base 16.
  EXPECT_EQ(entry, uint32_t(std::stoull(header.substr(at + 20), nullptr, 16)));

  std::vector<ppu_segment> loads;
  bool saw_tls = false, saw_bss = false;
  for (const readelf_seg& s : want) {
    if (s.type == "TLS") {
      saw_tls = true;
      EXPECT_EQ(ppu_tls_template.addr, uint32_t(s.vaddr));
      EXPECT_EQ(ppu_tls_template.filesz, uint32_t(s.filesz));
      EXPECT_EQ(ppu_tls_template.memsz, uint32_t(s.memsz));
      EXPECT_EQ(s.filesz, 16u);
      // A lower bound, not an equality, because alignment may add padding between .tdata and
      // .tbss.
      EXPECT_GE(s.memsz, 16u + 72u);
      continue;
    }
    if (s.memsz == 0) continue;
    // Follows the loader's rule for the recorded end: the larger of file size and memory size.
    loads.push_back({s.vaddr, s.vaddr + std::max(s.filesz, s.memsz)});
    std::vector<uint8_t> bytes(file.begin() + long(s.offset), file.begin() + long(s.offset + s.filesz));
    EXPECT_TRUE(guest_equals(uint32_t(s.vaddr), bytes)) << std::hex << s.vaddr;
    if (s.memsz > s.filesz) {
      saw_bss = true;
      EXPECT_TRUE(guest_all(uint32_t(s.vaddr + s.filesz), 0, size_t(s.memsz - s.filesz)));
    }
  }
  EXPECT_TRUE(saw_tls);
  EXPECT_TRUE(saw_bss);
  ASSERT_EQ(ppu_loaded_segments.size(), loads.size()) << program_headers;
  // Compared by index, so the loader must also keep the order of the program headers.
  for (size_t i = 0; i < loads.size(); i++) {
    EXPECT_EQ(ppu_loaded_segments[i].start, loads[i].start);
    EXPECT_EQ(ppu_loaded_segments[i].end, loads[i].end);
  }
  char line[128];
  std::snprintf(line, sizeof line, "[ppu] loaded %zu PT_LOAD segments, entry OPD 0x%08X\n", loads.size(), entry);
  EXPECT_NE(err.find(line), std::string::npos) << err;
}

}  // namespace
