/*
 * Checks the NIDs computed from function names, the generated rows that carry them, and the nidgen
 * tool that writes such rows. A NID is the first four SHA-1 bytes of the name plus a fixed suffix,
 * read with the lowest byte first; nid_from_name is held against known values and against the
 * sha1sum tool. The NidGen tests write marker lines to a temporary source, run the built tool on
 * it as a separate process, and search the C++ it writes or the errors it logs. The sha1sum
 * command and the nidgen binary under TW_BIN_DIR have to be present.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include "core/hle.h"
#include "core/nid.h"
#include "tests/support/guest_fixture.h"

namespace {
// Appended to the name before hashing. This copy belongs to the test, so nid_by_sha1sum does not
// lean on the code it checks.
const uint8_t kSuffix[16] = {0x67, 0x59, 0x65, 0x99, 0x04, 0x25, 0x04, 0x90,
                             0x56, 0x64, 0x27, 0x49, 0x94, 0x89, 0x74, 0x1A};

std::string hex(const std::array<uint8_t, 20>& d) {
  std::string s;
  char b[3];
  for (uint8_t v : d) {
    std::snprintf(b, sizeof b, "%02x", v);
    s += b;
  }
  return s;
}

// Makes up a path without creating the file. The random number keeps test processes that run side
// by side from sharing one.
std::string temp_path(const std::string& leaf) {
  return std::string(::testing::TempDir()) + "/" + leaf + "_" + std::to_string(std::random_device{}());
}

// The NID as the system's sha1sum tool computes it over name + suffix.
uint32_t nid_by_sha1sum(const std::string& name) {
  std::string path = temp_path("nid_msg");
  {
    // The inner scope closes the stream, which flushes the message to disk before sha1sum reads
    // it.
    std::ofstream f(path, std::ios::binary);
    f.write(name.data(), std::streamsize(name.size()));
    f.write(reinterpret_cast<const char*>(kSuffix), sizeof kSuffix);
  }
  std::string out;
  // An ASSERT needs a void function, so failures here are noted by EXPECT and the function goes on
  // to return a value.
  EXPECT_EQ(tw_test_run("sha1sum " + tw_sh_quote(path), &out), 0) << out;
  std::remove(path.c_str());
  // The first eight hex digits of the digest, joined with the first byte lowest: f8 f5 8b 71 gives
  // 0x718BF5F8, the NID of cellFsOpen.
  uint32_t b[4];
  EXPECT_EQ(std::sscanf(out.c_str(), "%2x%2x%2x%2x", &b[0], &b[1], &b[2], &b[3]), 4) << out;
  return b[0] | b[1] << 8 | b[2] << 16 | b[3] << 24;
}

std::string nidgen() { return std::string(TW_BIN_DIR) + "/tools/nidgen"; }

std::string write_source(const std::string& leaf, const std::string& text) {
  std::string path = temp_path(leaf);
  // The temporary stream is destroyed at the end of this statement, so the file is closed before
  // its path is handed out.
  std::ofstream(path) << text;
  return path;
}

std::string slurp(const std::string& path) {
  std::ifstream f(path);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}
}  // namespace

TEST(Nid, known_names_give_the_platform_nids) {
  EXPECT_EQ(nid_from_name("cellFsOpen"), 0x718BF5F8u);
  EXPECT_EQ(nid_from_name("sys_process_exit"), 0xE6F2C1E7u);
}

TEST(Nid, sha1_matches_the_standard_vectors) {
  EXPECT_EQ(hex(sha1_digest("abc", 3)), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(hex(sha1_digest("", 0)), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  // 56 bytes leave no room in a 64-byte block for the 0x80 mark and the 8-byte length, so the
  // padding spills into a second block.
  const char* two_blocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  EXPECT_EQ(hex(sha1_digest(two_blocks, 56)), "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
  // 1000000 is 64 * 15625, so the data ends on a block edge and the padding takes a block of its
  // own.
  std::string million(1000000, 'a');
  EXPECT_EQ(hex(sha1_digest(million.data(), million.size())), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

TEST(Nid, names_of_every_padding_length_match_sha1sum) {
  // Message lengths (name + 16) around the 55/56/64-byte padding edges, the empty
  // name, and names longer than one block.
  for (size_t len : {0u, 1u, 39u, 40u, 47u, 48u, 49u, 63u, 64u, 65u, 100u, 200u}) {
    // A 39-letter name makes 55 bytes, the longest message whose padding fits the same block, as
    // 55 + 1 + 8 = 64. One letter more needs another block. Names of 47, 48 and 49 give 63, 64 and
    // 65 bytes.
    std::string name;
    for (size_t i = 0; i < len; i++) name += char('a' + i % 26);
    EXPECT_EQ(nid_from_name(name.c_str()), nid_by_sha1sum(name)) << "length " << len;
  }
}

TEST(Nid, every_generated_row_carries_the_nid_of_its_name) {
  int rows = 0;
  // The table has no count; a row with a null name ends it.
  for (const hle_generated_row* r = hle_generated_rows; r->name; r++, rows++)
    EXPECT_EQ(r->nid, nid_from_name(r->name)) << r->name;
  RecordProperty("generated_rows", rows);
}

// The libraries of the runtime's own kernel and runtime layers, with the number
// of firmware functions each one answers. A library that has rows has all of them:
// a lost row marker shows up here rather than as an import answering 0.
TEST(Nid, every_library_with_rows_in_the_generated_list_has_all_of_them) {
  auto starts = [](const std::string& n, const char* p) { return n.rfind(p, 0) == 0; };
  // The first match wins, so exact names and longer prefixes have to come before the shorter ones
  // that would also take them. Otherwise sys_process_get_paramsfo would count under sys_process_,
  // _sys_malloc under _sys_, and the cellSync2 names under cellSync. A name outside the groups
  // gives 0, for which no total is expected.
  auto group_of = [&](const std::string& n) -> int {
    for (const char* p : {"sys_prx_exitspawn_with_level", "sys_prx_get_module_id_by_name", "sys_get_random_number",
                          "sys_process_get_paramsfo"})
      if (n == p) return 5;
    for (const char* p : {"sys_heap_", "_sys_heap_", "_sys_malloc", "_sys_memalign", "_sys_free", "_sys_realloc",
                          "cellSheap"})
      if (starts(n, p)) return 8;
    if (starts(n, "cellSync2")) return 10;
    if (starts(n, "cellSync")) return 9;
    if (n.find("cellFiberPpu") != std::string::npos) return 11;
    if (starts(n, "sys_interrupt_")) return 12;
    for (const char* p : {"sys_lwmutex_", "sys_lwcond_", "sys_process_", "_sys_", "sys_ppu_thread_once"})
      if (starts(n, p)) return 6;
    return 0;
  };
  std::map<int, int> counts;
  for (const hle_generated_row* r = hle_generated_rows; r->name; r++) counts[group_of(r->name)]++;
  const std::map<int, int> expected = {{5, 4}, {6, 32}, {8, 21}, {9, 31}, {10, 23}, {11, 13}, {12, 5}};
  // A group without rows is passed over, but one with some must have its full number. The count()
  // test has to come first, because counts[group] would insert a missing group.
  for (auto [group, rows] : expected)
    if (counts.count(group)) { EXPECT_EQ(counts[group], rows) << "library group " << group; }
}

TEST(NidGen, writes_each_row_with_the_nid_of_its_name_raw_rows_last) {
  // The raw marker stands first, so finding its row after both main rows proves that raw rows are
  // moved to the end. The spaces in the last marker must be accepted, and the commented marker
  // must give no row.
  std::string src = write_source("rows.cpp",
                                 "TW_HLE_RAW_GEN(cellSaveDataListAutoLoad, save_auto);\n"
                                 "  TW_HLE_MAIN(cellFsOpen, fs_open);\n"
                                 "// TW_HLE_MAIN(commentedOut, nothing);\n"
                                 "TW_HLE_MAIN( sys_process_exit , proc_exit ) ;\n");
  std::string out = temp_path("gen.cpp");
  std::string log;
  ASSERT_EQ(tw_test_run(tw_sh_quote(nidgen()) + " " + tw_sh_quote(out) + " " + tw_sh_quote(src), &log), 0) << log;
  std::string gen = slurp(out);
  size_t a = gen.find("hle_register(0x718BF5F8u, \"cellFsOpen\", fs_open);");
  size_t b = gen.find("hle_register(0xE6F2C1E7u, \"sys_process_exit\", proc_exit);");
  char raw[128];
  std::snprintf(raw, sizeof raw, "hle_register_raw(0x%08Xu, \"cellSaveDataListAutoLoad\", save_auto);",
                nid_from_name("cellSaveDataListAutoLoad"));
  size_t c = gen.find(raw);
  ASSERT_NE(a, std::string::npos) << gen;
  ASSERT_NE(b, std::string::npos) << gen;
  ASSERT_NE(c, std::string::npos) << gen;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_EQ(gen.find("commentedOut"), std::string::npos);
  EXPECT_NE(gen.find("{0x718BF5F8u, \"cellFsOpen\", 0}"), std::string::npos);
  std::remove(src.c_str());
  std::remove(out.c_str());
}

TEST(NidGen, writes_group_rows_in_marker_order_with_pins_and_fast_rows) {
  std::string src = write_source("groups.cpp",
                                 "TW_HLE_RAW(net, sys_net_bnet_recv, recv, offline_recv);\n"
                                 "TW_HLE_RAW_AS(net, sys_net_bnet_recv, recv, offline_recv);\n"
                                 "TW_HLE_RAW(lw, sys_lwmutex_lock, lw_lock);\n"
                                 "TW_HLE_FAST(lw, sys_lwmutex_lock, lw_fast);\n"
                                 "TW_HLE_MAIN(sys_lwmutex_lock, lw_main);\n");
  std::string out = temp_path("groups_gen.cpp");
  std::string log;
  // The first line has four arguments: malformed for TW_HLE_RAW.
  ASSERT_EQ(tw_test_run(nidgen() + " " + out + " " + src, &log), 1) << log;
  EXPECT_NE(log.find("malformed row marker"), std::string::npos) << log;
  std::remove(src.c_str());
  // One name may have a raw, a fast and a main row at once. The net and late rows also share the
  // NID of recv, which is accepted because their names and groups differ.
  src = write_source("groups.cpp",
                     "TW_HLE_RAW_AS(net, sys_net_bnet_recv, recv, offline_recv);\n"
                     "TW_HLE_RAW(lw, sys_lwmutex_lock, lw_lock);\n"
                     "TW_HLE_FAST(lw, sys_lwmutex_lock, lw_fast);\n"
                     "TW_HLE_MAIN(sys_lwmutex_lock, lw_main);\n"
                     "TW_HLE_RAW(late, recv, late_recv);\n");
  ASSERT_EQ(tw_test_run(nidgen() + " " + out + " " + src, &log), 0) << log;
  std::string gen = slurp(out);
  char line[160];
  // TW_HLE_RAW_AS takes the NID from its third argument, recv, while the row keeps the name given
  // in the second.
  std::snprintf(line, sizeof line, "{\"net\", 0x%08Xu, \"sys_net_bnet_recv\", offline_recv, nullptr}",
                nid_from_name("recv"));
  size_t a = gen.find(line);
  std::snprintf(line, sizeof line, "{\"lw\", 0x%08Xu, \"sys_lwmutex_lock\", lw_lock, nullptr}",
                nid_from_name("sys_lwmutex_lock"));
  size_t b = gen.find(line);
  // A fast handler goes into the last field and leaves the raw one null, so the two lw rows stay
  // separate though they share a NID.
  std::snprintf(line, sizeof line, "{\"lw\", 0x%08Xu, \"sys_lwmutex_lock\", nullptr, lw_fast}",
                nid_from_name("sys_lwmutex_lock"));
  size_t c = gen.find(line);
  size_t d = gen.find("{\"late\"");
  ASSERT_NE(a, std::string::npos) << gen;
  ASSERT_NE(b, std::string::npos) << gen;
  ASSERT_NE(c, std::string::npos) << gen;
  ASSERT_NE(d, std::string::npos) << gen;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_LT(c, d);
  EXPECT_NE(gen.find("int lw_fast(ppu_context*);"), std::string::npos) << gen;
  EXPECT_NE(gen.find("hle_register(0x"), std::string::npos) << "a main row may share a group row's NID";
  std::remove(src.c_str());
  std::remove(out.c_str());
}

TEST(NidGen, rejects_repeated_names_colliding_nids_and_malformed_markers) {
  // twCollide70405 and twCollide126830 share the NID 0xC2950C5F.
  ASSERT_EQ(nid_from_name("twCollide70405"), nid_from_name("twCollide126830"));
  // A repeated name is refused across groups too, as with g and h, and one handler can't be both
  // raw and fast even under different names.
  struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"TW_HLE_MAIN(cellFsOpen, a);\nTW_HLE_MAIN(cellFsOpen, b);\n", "cellFsOpen is listed twice"},
      {"TW_HLE_MAIN(twCollide70405, a);\nTW_HLE_MAIN(twCollide126830, b);\n",
       "NID 0xC2950C5F of twCollide126830 already belongs to twCollide70405"},
      {"TW_HLE_MAIN(cellFsOpen a);\n", "malformed row marker"},
      {"TW_HLE_MAIN(cellFsOpen, a); TW_HLE_MAIN(cellFsClose, b);\n", "more than one row marker on a line"},
      {"TW_HLE_RAW(g, cellFsOpen, a);\nTW_HLE_RAW(h, cellFsOpen, b);\n", "cellFsOpen is listed twice"},
      {"TW_HLE_RAW(g, twCollide70405, a);\nTW_HLE_RAW(g, twCollide126830, b);\n",
       "NID 0xC2950C5F of twCollide126830 already belongs to twCollide70405"},
      {"TW_HLE_FAST(g, cellFsOpen, a);\nTW_HLE_FAST(g, cellFsOpen, b);\n", "cellFsOpen is listed twice"},
      {"TW_HLE_RAW(g, cellFsOpen, a);\nTW_HLE_FAST(g, cellFsClose, a);\n", "handler a serves rows of two kinds"},
  };
  for (const auto& c : cases) {
    std::string src = write_source("bad.cpp", c.text);
    std::string out = temp_path("bad_gen.cpp");
    // Clears the path first, so that a file found there after the run would be one nidgen wrote.
    std::remove(out.c_str());
    std::string log;
    EXPECT_EQ(tw_test_run(tw_sh_quote(nidgen()) + " " + tw_sh_quote(out) + " " + tw_sh_quote(src), &log), 1)
        << c.text;
    EXPECT_NE(log.find(c.message), std::string::npos) << log;
    // The error also has to name the source file, followed by a colon.
    EXPECT_NE(log.find(src + ":"), std::string::npos) << log;
    EXPECT_FALSE(std::ifstream(out).good()) << "no table is written";
    std::remove(src.c_str());
  }
}
