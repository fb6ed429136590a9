// The trace ring: disarmed as the system leaves it (one dump of an empty ring, later
// dumps declined), and armed by a test (filters, wrap-around, concurrent writers).
// Each case runs in a child of its own inside its temporary folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "diag/diag.h"
#include "diag/frontier_ring.h"
#include "tests/diag/diag_fixture.h"
#include "tests/support/test_util.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kBin = "scratch/frontier_ring.bin";
constexpr const char* kTsv = "scratch/frontier_ring.tsv";
constexpr const char* kTitle = "sequence\tqpc\ttype\tname\tactor\tpc\ta0\ta1\ta2\ta3\ta4\ta5\n";

class FrontierRing : public DiagTempDir {
 protected:
  // In the child: the working folder is the test's, with or without scratch/.
  void enter(bool scratch) {
    // The dump paths are relative, so this must run before any dump. Creating a folder that
    // already exists is no error, which matters where several children share dir_.
    fs::current_path(dir_);
    if (scratch) fs::create_directories("scratch");
  }
  // A missing or empty file gives no lines, and the newline at the end adds no empty one, so a
  // dump of n records gives n + 1 lines with the title.
  std::vector<std::string> lines(const char* path) const {
    std::vector<std::string> out;
    std::istringstream in(file(path));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
};

// Whatever body prints is taken away from the parent, so child_exit must be called after this
// returns; otherwise the parent would not see the verdict line it matches.
template <class F>
std::string captured(F&& body) {
  testing::internal::CaptureStderr();
  body();
  return testing::internal::GetCapturedStderr();
}

// A file too short for a header gives an all-zero one, so the caller's comparisons fail without
// reading past the end.
frontier_header header_of(const std::string& bin) {
  frontier_header h{};
  if (bin.size() >= sizeof h) std::memcpy(&h, bin.data(), sizeof h);
  return h;
}

TEST_F(FrontierRing, disarmed_ring_dumps_once_empty_then_declines) {
  // The body is a lambda because braces do not shield commas from the preprocessor: a declaration
  // of two variables would split the arguments of EXPECT_EXIT.
  auto body = [&] {
    enter(true);
    // Each variable starts at the opposite of the expected answer, so a call that did not happen
    // fails the test.
    int first = 0, second = 1;
    uint32_t rec = 1;
    std::string err = captured([&] {
      rec = frontier_record(41, 1, 2, 3, 4, 5, 6, 7, 8);
      first = frontier_ring_dump(5);
    });
    const std::string bin = file(kBin), tsv = file(kTsv);
    // The first dump's files are removed once read, so any file found at the end comes from the
    // second dump.
    fs::remove(kBin);
    fs::remove(kTsv);
    std::string err2 = captured([&] { second = frontier_ring_dump(6); });
    const frontier_header h = header_of(bin);
    // The size is the 48-byte header plus 0x20000 records of 56 bytes: 48 + 7340032 = 7340080. All
    // bytes after the header must be zero.
    bool zeros = bin.size() == 7340080 && bin.find_first_not_of('\0', 48) == std::string::npos;
    bool ok = rec == 0 && first == 1 && second == 0 && zeros && std::memcmp(h.magic, "QJFTRC1", 8) == 0 &&
              h.version == 1 && h.record_size == 56 && h.capacity == 0x20000 && h.reason == 5 && h.records == 0 &&
              h.first_retained == 0 && h.reserved == 0 && tsv == kTitle &&
              err ==
                  "[frontier-ring] dumped n=1 reason=5 records=0 retained=0 binary=scratch/frontier_ring.bin "
                  "text=scratch/frontier_ring.tsv\n" &&
              err2.empty() && !fs::exists(kBin) && !fs::exists(kTsv);
    child_exit(ok, "empty");
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "empty: ok");
}

// The child runs the body again: its dump must land in the folder the parent removes,
// not in one of its own that nothing removes (each left 21 MB behind).
TEST_F(FrontierRing, a_childs_dump_lands_in_the_folder_its_parent_removes) {
  std::ofstream(dir_ / "parent") << "x";
  EXPECT_EXIT(
      {
        enter(true);
        captured([] { frontier_ring_dump(5); });
        child_exit(fs::exists(dir_ / "parent"), "shared");
      },
      ::testing::ExitedWithCode(0), "shared: ok");
  // dir_ is the parent's folder here, the one TearDown removes. A child that dumped into a folder
  // of its own would leave this file missing.
  EXPECT_TRUE(fs::exists(dir_ / kBin));
}

TEST_F(FrontierRing, a_dump_into_a_missing_folder_says_so) {
  auto body = [&] {
    enter(false);
    int r = 0;
    std::string err = captured([&] { r = frontier_ring_dump(7); });
    // A dump that could write neither file still answers 1 and prints its summary, and it must not
    // create scratch/ itself.
    bool ok = r == 1 &&
              err ==
                  "[frontier-ring] cannot write scratch/frontier_ring.bin\n"
                  "[frontier-ring] cannot write scratch/frontier_ring.tsv\n"
                  "[frontier-ring] dumped n=1 reason=7 records=0 retained=0 binary=scratch/frontier_ring.bin "
                  "text=scratch/frontier_ring.tsv\n" &&
              fs::is_empty(dir_);
    child_exit(ok, "missing");
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "missing: ok");
}

TEST_F(FrontierRing, armed_filters_drop_types_and_the_record_answers_a5) {
  struct filter_case {
    bool parity_only, drop_stalls;
    std::vector<uint32_t> kept;  // of types 5, 12, 15, 41, 48, 49
  };
  const filter_case cases[] = {{false, false, {5, 12, 15, 41, 48, 49}},
                               {true, false, {41, 48}},
                               {false, true, {5, 41, 48, 49}}};
  // Each filter gets a child of its own because a dump disarms the ring. The children share the
  // folder, and each dump replaces the files of the one before.
  for (const filter_case& c : cases) {
    auto body = [&] {
      enter(true);
      frontier_ring_set_mode({true, false, c.parity_only, c.drop_stalls, nullptr});
      std::vector<uint32_t> answers;
      // a5 is the type plus 100, so a kept type 41 answers 141 and a dropped one 0.
      for (uint32_t t : {5u, 12u, 15u, 41u, 48u, 49u}) answers.push_back(frontier_record(t, 0xA, 0xB, 0, 0, 0, 0, 0, t + 100));
      captured([] { frontier_ring_dump(3); });
      std::vector<std::string> l = lines(kTsv);
      std::vector<uint32_t> kept;
      bool ok = l.size() == c.kept.size() + 1;
      for (size_t i = 1; i < l.size(); i++) {
        std::istringstream row(l[i]);
        uint64_t seq, qpc;
        uint32_t type;
        row >> seq >> qpc >> type;
        kept.push_back(type);
        // Dropped records use up no sequence number: with parity_only, type 41 is number 0 and
        // type 48 number 1.
        ok &= seq == i - 1;
      }
      for (size_t i = 0; i < answers.size(); i++) {
        uint32_t t = std::vector<uint32_t>{5, 12, 15, 41, 48, 49}[i];
        bool in = std::find(c.kept.begin(), c.kept.end(), t) != c.kept.end();
        ok &= answers[i] == (in ? t + 100 : 0);
      }
      // Type 49 has no name of its own and prints as unknown, with actor and pc as eight hex
      // digits. Where the filter drops it, the last row is type 48.
      ok &= kept == c.kept && l.size() > 1 &&
            l.back().find(c.kept.back() == 49 ? "\t49\tunknown\t0000000A\t0000000B\t" : "\tparity-cb-recycle\t") !=
                std::string::npos;
      child_exit(ok, "filters");
    };
    EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "filters: ok");
  }
}

TEST_F(FrontierRing, armed_ring_keeps_the_last_0x20000_records_after_wrapping) {
  auto body = [&] {
    enter(true);
    frontier_ring_set_mode({true, false, false, false, nullptr});
    // Ten more than the ring holds, so sequences 0 to 9 are overwritten and 10 is the oldest left.
    const uint32_t n = 0x20000 + 10;
    for (uint32_t i = 0; i < n; i++) frontier_record(1 + i % 48, i, 0xC0DE, i, 0, 0, 0, 0, 0);
    std::string err = captured([] { frontier_ring_dump(3); });
    frontier_record(1, 0, 0, 0, 0, 0, 0, 0, 0);  // the dump disarmed the ring
    const std::string bin = file(kBin);
    const frontier_header h = header_of(bin);
    std::vector<std::string> l = lines(kTsv);
    // Slot 0 holds sequence 0x20000 (record i = 0x20000), written after the wrap.
    frontier_rec slot0{};
    if (bin.size() == 7340080) std::memcpy(&slot0, bin.data() + 48, sizeof slot0);
    // The text has 0x20000 rows and a title, from sequence 10 to n - 1. The binary stores each
    // sequence plus one, so slot 0 reads 0x20001 for sequence 0x20000, and even sequence 0 differs
    // from the zeros of an unused slot.
    bool ok = h.records == n && h.first_retained == 10 && l.size() == 0x20001 && l[1].rfind("10\t", 0) == 0 &&
              l.back().rfind(std::to_string(n - 1) + "\t", 0) == 0 && slot0.seq == 0x20001 && slot0.actor == 0x20000 &&
              slot0.pc == 0xC0DE && slot0.a[0] == 0x20000 &&
              err.find("records=131082 retained=131072 ") != std::string::npos;
    child_exit(ok, "wrap");
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "wrap: ok");
}

// Writers on several threads: every record is complete and has its own sequence.
TEST_F(FrontierRing, concurrent_writers_publish_whole_records) {
  auto body = [&] {
    enter(true);
    frontier_ring_set_mode({true, false, false, false, nullptr});
    std::vector<std::thread> ts;
    for (uint32_t t = 0; t < 4; t++)
      ts.emplace_back([t] {
        // Each thread writes its own number as actor and in all six arguments, and 30 plus it as
        // the type, so a record mixed from two writers contradicts itself. The 20000 records stay
        // below the capacity of 131072, so none is overwritten.
        for (uint32_t i = 0; i < 5000; i++) frontier_record(30 + t, t, i, t, t, t, t, t, t);
      });
    // All writers must be finished before the dump, or the row count would depend on timing.
    for (auto& t : ts) t.join();
    captured([] { frontier_ring_dump(3); });
    std::vector<std::string> l = lines(kTsv);
    std::set<uint64_t> seqs;
    bool ok = l.size() == 20001;
    for (size_t i = 1; i < l.size() && ok; i++) {
      std::istringstream row(l[i]);
      uint64_t seq, qpc;
      uint32_t type;
      std::string name, actor, pc, a0, a5;
      // Reading a0 five times skips over a0 to a4, so that the last column lands in a5. The split
      // is at white space, which works only while type names contain none.
      row >> seq >> qpc >> type >> name >> actor >> pc >> a0 >> a0 >> a0 >> a0 >> a0 >> a5;
      seqs.insert(seq);
      ok = name == frontier_type_name(type) && std::stoul(actor, nullptr, 16) == type - 30 &&
           std::stoul(a5, nullptr, 16) == type - 30;
    }
    // 20000 different sequences whose highest is 19999 can only be 0 to 19999, with no gap and no
    // number given twice.
    child_exit(ok && seqs.size() == 20000 && *seqs.rbegin() == 19999, "writers");
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "writers: ok");
}

}  // namespace
