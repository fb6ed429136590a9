/*
 * Checks the guest-facing process services from the host side: registration order and NIDs, SPU
 * image import, TLS and bump memory, offline sockets, main-table rows and process exit. Raw
 * handlers take a ppu_context and are mostly driven through call_raw, while main-table handlers
 * are called directly with eight integer arguments. Results are read back from registers and from
 * guest memory, which most tests prepare first with tw_test_guest_space. Several tests expect
 * counters, cursors or tables at their starting values without resetting them, so they depend on
 * fresh process state. The exit tests run this same binary again as a child, because the call
 * under test ends its process.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/error_codes.h"
#include "core/func_table.h"
#include "core/guest_call.h"
#include "core/guest_mem.h"
#include "core/hle.h"
#include "core/ppu_run.h"
#include "core/nid.h"
#include "core/syscall.h"
#include "gcm/gcm_services.h"
#include "kernel/process.h"
#include "net/net_offline.h"
#include "spu/spu_import.h"
#include "tests/support/guest_fixture.h"

namespace {

// Runs a raw handler on a zeroed context with the arguments placed from r3 upward, so arguments
// left out read as 0. The whole context comes back because some handlers answer in more than r3;
// TLS setup, for one, also sets r13.
ppu_context call_raw(hle_raw_fn fn, std::initializer_list<uint64_t> args) {
  ppu_context c{};
  int r = 3;
  for (uint64_t a : args) c.gpr[r++] = a;
  fn(&c);
  return c;
}

}  // namespace

// ---- registration order and NIDs ----

// A registered raw row as the steps give it: a group's marker rows in their
// order, or "-" for a hook step.
struct step_row {
  // Null marks a hook step; callers test it before using nid or fn.
  const char* name;
  uint32_t nid;
  hle_raw_fn fn;
};
// Appends the group's rows in table order. The table ends at the row with a null name, and rows
// without a raw handler are passed over because they belong to the other calling form.
void add_group(std::vector<step_row>& out, const char* group) {
  for (const hle_group_row* r = hle_group_rows; r->name; r++)
    if (r->raw && std::strcmp(r->group, group) == 0) out.push_back({r->name, r->nid, r->raw});
}
// The kernel's steps with the offline socket rows of the network subsystem at
// their hook's place; the other hooks stand as "-".
std::vector<step_row> effective_steps() {
  std::vector<step_row> out;
  for (unsigned i = 0; i < sysprx_step_count; i++) {
    // The comparison is with the address of the hook slot, not the function stored in it, so it
    // holds whatever function the subsystem has put there.
    if (sysprx_steps[i].hook == &g_sysprx_hooks.net_offline_rows)
      add_group(out, "net_offline");
    else if (sysprx_steps[i].hook)
      out.push_back({nullptr, 0, nullptr});
    else
      add_group(out, sysprx_steps[i].group);
  }
  return out;
}

// Pins the exact order, because the first row registered for a NID is the one that answers.
// Adding, removing or moving a row means changing this list on purpose.
TEST(SysprxRows, registration_steps_in_their_order) {
  std::vector<std::string> names;
  for (const step_row& s : effective_steps()) names.push_back(s.name ? s.name : "-");
  const std::vector<std::string> want = {
      "-", "-", "-", "-", "-", "-", "_sys_net_errno_loc",
      "sys_net_bnet_recvfrom", "sys_net_bnet_recv", "sys_net_bnet_recvmsg", "sys_net_bnet_poll",
      "sys_net_bnet_select", "netInitializeNetworkEx", "netSocket", "netBind", "netSetSockOpt", "netSendTo",
      "netClose", "netGetHostByName", "netFinalizeNetwork", "netFreethreadContext", "-", "sys_initialize_tls",
      "sys_time_get_system_time", "sys_process_is_stack", "_sys_process_atexitspawn",
      "_sys_process_at_Exitspawn", "sys_lwmutex_create", "sys_lwmutex_destroy", "sys_lwmutex_lock",
      "sys_lwmutex_unlock", "sys_lwmutex_trylock", "sys_spinlock_initialize", "sys_spinlock_lock",
      "sys_spinlock_trylock", "sys_spinlock_unlock", "sys_lwcond_create", "sys_lwcond_destroy", "sys_lwcond_signal",
      "sys_lwcond_signal_all", "sys_lwcond_signal_to", "sys_lwcond_wait", "sys_ppu_thread_get_id", "sys_ppu_thread_create",
      "sys_ppu_thread_exit", "sys_mmapper_allocate_memory", "sys_mmapper_allocate_memory_from_container",
      "sys_mmapper_map_memory", "sys_mmapper_unmap_memory", "sys_mmapper_free_memory"};
  EXPECT_EQ(names, want);
  // The subsystems' steps in their order; the host-socket rows come before the
  // offline socket rows, so they win.
  const std::vector<void (**)()> hooks = {
      &g_sysprx_hooks.gcm_init_body_row, &g_sysprx_hooks.spu_image_import_row, &g_sysprx_hooks.host_socket_rows,
      &g_sysprx_hooks.ranking_rows,      &g_sysprx_hooks.savedata_ctx_rows,    &g_sysprx_hooks.gamma_rows,
      &g_sysprx_hooks.net_offline_rows,  &g_sysprx_hooks.gcm_context_callback};
  // Step indexes and name positions differ: the offline socket hook is one step, number 6, but
  // expands to 15 names in the list above. The callback hook is therefore step 7 although its "-"
  // stands much later.
  for (unsigned i = 0; i < hooks.size(); i++) {
    EXPECT_EQ(sysprx_steps[i].hook, hooks[i]) << i;
    // The slot must already be filled, since this test makes no registration call that could fill
    // it.
    EXPECT_NE(*hooks[i], nullptr) << i;
  }
}

// Rows outside the map must carry the NID computed from their own name. Rows in the map must carry
// the NID of the mapped name instead, for example netSocket that of "socket". A new row with a
// borrowed NID needs an entry here.
TEST(SysprxRows, nids_are_those_of_their_names_except_the_pinned_rows) {
  // Rows registered under the NID of another platform name: that name's callers
  // reach the handler of this module.
  const std::map<std::string, std::string> owner = {
      {"_sys_spu_image_import", "sys_spu_image_import"}, {"sys_net_bnet_recvfrom", "recvfrom"},
      {"sys_net_bnet_recv", "recv"},          {"sys_net_bnet_recvmsg", "recvmsg"},
      {"sys_net_bnet_poll", "socketpoll"},    {"sys_net_bnet_select", "socketselect"},
      {"netInitializeNetworkEx", "sys_net_initialize_network_ex"}, {"netSocket", "socket"},
      {"netBind", "bind"},                    {"netSetSockOpt", "setsockopt"},
      {"netSendTo", "sendto"},                {"netClose", "socketclose"},
      {"netGetHostByName", "gethostbyname"},  {"netFinalizeNetwork", "sys_net_finalize_network"},
      {"netFreethreadContext", "sys_net_free_thread_context"}};
  std::set<uint32_t> seen;
  for (const step_row& s : effective_steps()) {
    if (!s.name) continue;
    uint32_t nid = s.nid;
    // The insert fails on a repeated NID, which would leave one of the two rows shadowed by the
    // other.
    EXPECT_TRUE(seen.insert(nid).second) << s.name;
    auto it = owner.find(s.name);
    if (it == owner.end()) {
      EXPECT_EQ(nid, nid_from_name(s.name)) << s.name;
    } else {
      // Guards the map itself: an entry whose row has gone back to its own NID fails here and
      // should leave the map.
      EXPECT_NE(nid, nid_from_name(s.name)) << s.name;
      EXPECT_EQ(nid, nid_from_name(it->second.c_str())) << s.name;
    }
  }
}

// Uses literal NIDs rather than computed ones, so a mistake in nid_from_name cannot hide a wrong
// binding.
TEST(SysprxRows, pinned_nids_are_answered_by_these_handlers) {
  struct pin {
    uint32_t nid;
    hle_raw_fn fn;
  };
  const std::vector<step_row> steps = effective_steps();
  for (pin p : {pin{0x9c056962, net_offline_socket},
                pin{0x1f953b9f, net_offline_recv}, pin{0x9647570b, net_offline_send},
                pin{0x051ee3ee, net_offline_poll}, pin{0x3f09e20a, net_offline_select},
                pin{0x139a9e9b, net_offline_ok}}) {
    // Takes the earliest row with this NID, following the rule that earlier registrations win.
    const step_row* first = nullptr;
    for (const step_row& s : steps)
      if (!first && s.name && s.nid == p.nid) first = &s;
    // Has to be fatal, because the next line reads through the pointer.
    ASSERT_NE(first, nullptr) << std::hex << p.nid;
    EXPECT_EQ(first->fn, p.fn) << first->name;
  }
  // The graphics and SPU subsystems register theirs by name, under these NIDs.
  EXPECT_EQ(nid_from_name("_cellGcmInitBody"), 0x15bae46bu);
  EXPECT_EQ(nid_from_name("sys_spu_image_import"), 0xebe5f72fu);
}

// Goes through hle_call as a guest import would, so it covers the path from NID to handler and not
// just the rows' contents.
TEST(SysprxRows, registered_rows_answer_through_the_import_dispatcher) {
  tw_test_guest_space();
  // Clears the tables first, so the answers below come from the registration that follows and not
  // from rows left over.
  hle_tables_reset();
  sysprx_register_raw();
  auto call = [](uint32_t nid, uint64_t r3) {
    ppu_context c{};
    c.gpr[3] = r3;
    hle_call(nid, &c);
    return c.gpr[3];
  };
  // The socket library's own NIDs reach the offline handlers.
  EXPECT_EQ(call(0x9c056962, 0), 3u);
  // The second call gives the next number, which shows that the handler keeps its count between
  // dispatches.
  EXPECT_EQ(call(0x9c056962, 0), 4u);
  EXPECT_EQ(call(0xfba04f37, 0), ~0ull);
  EXPECT_EQ(call(nid_from_name("sys_process_is_stack"), 0x0FE00000), 1u);
  EXPECT_EQ(call(nid_from_name("sys_process_is_stack"), 0xD0000000), 0u);
  EXPECT_EQ(call(nid_from_name("sys_mmapper_free_memory"), 0x1234), 0u);
}

// ---- SPU image import ----

namespace {

struct spu_phdr {
  uint32_t type, offset, vaddr, filesz, memsz;
};

// Stores the most significant byte first whatever the host's byte order. The vector must already
// reach at + 4, as nothing here grows it.
void put_be32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + i] = uint8_t(v >> (24 - 8 * i));
}
void put_be16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = uint8_t(v >> 8);
  b[at + 1] = uint8_t(v);
}

// A 32-bit big-endian SPU executable.
std::vector<uint8_t> spu_elf(uint32_t entry, const std::vector<spu_phdr>& ph, uint16_t phentsize = 32) {
  // The program headers start right after the 52-byte ELF32 header, and the buffer leaves 0x1000
  // bytes per segment plus one spare beyond 0x200. A table of 40 headers ends at 52 + 40 * 32 =
  // 1332, past 0x200 but still well inside the buffer.
  uint32_t phoff = 52, data = 0x200;
  std::vector<uint8_t> b(data + 0x1000 * (ph.size() + 1), 0);
  // Class 1 is 32-bit and data encoding 2 is big-endian, which is why the remaining fields go
  // through the big-endian writers.
  const uint8_t ident[] = {0x7F, 'E', 'L', 'F', 1, 2, 1, 0};
  std::copy(ident, ident + 8, b.begin());
  put_be16(b, 16, 2);
  put_be16(b, 18, 23);  // EM_SPU
  put_be32(b, 20, 1);
  put_be32(b, 24, entry);
  put_be32(b, 28, phoff);
  put_be16(b, 40, 52);
  put_be16(b, 42, phentsize);
  put_be16(b, 44, uint16_t(ph.size()));
  put_be16(b, 46, 40);
  // A declared entry size of 0 still lays the headers out 32 bytes apart, so a reader has to fall
  // back to the standard size to find the second one.
  uint32_t step = phentsize ? phentsize : 32;
  for (size_t i = 0; i < ph.size(); i++) {
    size_t p = phoff + i * step;
    put_be32(b, p + 0, ph[i].type);
    put_be32(b, p + 4, ph[i].offset);
    put_be32(b, p + 8, ph[i].vaddr);
    put_be32(b, p + 12, ph[i].vaddr);
    put_be32(b, p + 16, ph[i].filesz);
    put_be32(b, p + 20, ph[i].memsz);
    put_be32(b, p + 24, 7);
    put_be32(b, p + 28, 0x80);
  }
  return b;
}

// One entry of the segment list in host form. Kind 1 copies size bytes from src to local store
// address ls; kind 2 fills size bytes at ls and has src 0.
struct seg_record {
  uint32_t kind, ls, size, src;
  bool operator==(const seg_record& o) const {
    return kind == o.kind && ls == o.ls && size == o.size && src == o.src;
  }
};
// Lets gtest print readable records when a comparison fails.
std::ostream& operator<<(std::ostream& os, const seg_record& r) {
  return os << "{" << r.kind << " ls=0x" << std::hex << r.ls << " size=0x" << r.size << " src=0x" << r.src << "}";
}

// Follows the image block: list address at +8, record count at +12. Records are 24 bytes apart,
// and the source address is held twice, at +16 and +20, so both copies are checked before one is
// kept.
std::vector<seg_record> read_records(uint32_t img) {
  std::vector<seg_record> v;
  uint32_t list = guest_read32(img + 8), n = guest_read32(img + 12);
  for (uint32_t i = 0; i < n; i++) {
    uint32_t r = list + 24 * i;
    EXPECT_EQ(guest_read32(r + 16), guest_read32(r + 20));
    v.push_back({guest_read32(r), guest_read32(r + 4), guest_read32(r + 8), guest_read32(r + 16)});
  }
  return v;
}

constexpr uint32_t kElf = 0x00300000, kImg = 0x00280000;

// Passes the image block in r3 and the ELF source in r4, and gives back the low 32 bits of the
// result.
uint32_t import(uint32_t img, uint32_t elf) {
  return uint32_t(call_raw(sysprx_spu_image_import, {img, elf, 0, 0}).gpr[3]);
}

}  // namespace

// Uses readelf as an independent reader of the same bytes. Type 4 is a note and yields no record.
// The segment at 0x1000 has 0x300 file bytes and 0x2400 in memory, so it gives a copy of 0x300 and
// a fill of 0x2100 at 0x1300. The segment without file bytes still gives an empty copy before its
// fill, which makes five records from three loadable segments.
TEST(SpuImageImport, segment_records_match_readelf_of_the_same_file) {
  tw_test_guest_space();
  std::vector<uint8_t> elf = spu_elf(0x1230, {{1, 0x200, 0x0, 0x800, 0x800},
                                              {4, 0x1200, 0x0, 0x20, 0x20},
                                              {1, 0x1200, 0x1000, 0x300, 0x2400},
                                              {1, 0x2200, 0x8000, 0x0, 0x100}});
  guest_write_bytes(kElf, elf.data(), elf.size());
  // readelf needs a real file, and mkstemp gives a unique name so that parallel runs don't
  // overwrite each other's input.
  char path[] = "/tmp/tw_spu_elf_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  FILE* f = fdopen(fd, "wb");
  fwrite(elf.data(), 1, elf.size(), f);
  fclose(f);
  std::string text;
  ASSERT_EQ(tw_test_run("readelf -lW " + tw_sh_quote(path), &text), 0) << text;
  std::remove(path);
  // "  LOAD  0x000200 0x00000000 0x00000000 0x00800 0x00800 RWE 0x80"
  std::regex load(R"(^\s*LOAD\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+0x[0-9a-f]+\s+0x([0-9a-f]+)\s+0x([0-9a-f]+))");
  std::vector<seg_record> want;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    // Passes over headings and the note line, leaving just the LOAD lines.
    if (!std::regex_search(line, m, load)) continue;
    uint32_t off = std::stoul(m[1], nullptr, 16), va = std::stoul(m[2], nullptr, 16);
    uint32_t fs = std::stoul(m[3], nullptr, 16), ms = std::stoul(m[4], nullptr, 16);
    want.push_back({1, va, fs, kElf + off});
    if (ms > fs) want.push_back({2, va + fs, ms - fs, 0});
  }
  // Catches a change in readelf's output format: if the pattern matched nothing, the expected list
  // would be empty and the cause hard to see.
  ASSERT_EQ(want.size(), 5u) << text;
  EXPECT_EQ(import(kImg, kElf), 0u);
  EXPECT_EQ(guest_read32(kImg), 0u);
  EXPECT_EQ(guest_read32(kImg + 4), 0x1230u);
  EXPECT_EQ(guest_read32(kImg + 8), kSpuSeglistBase);
  EXPECT_EQ(read_records(kImg), want);
  EXPECT_EQ(spu_image_registry_lookup(kImg), kElf);
  EXPECT_EQ(spu_last_import.first_src, kElf + 0x200);
  EXPECT_EQ(spu_last_import.first_ls, 0u);
  // The last segment starts at 0x8000 with no file bytes, so the span ends there; its 0x100 bytes
  // of fill are not counted.
  EXPECT_EQ(spu_last_import.span, 0x8000u);
  // The next list follows this one.
  EXPECT_EQ(import(kImg + 16, kElf), 0u);
  // The new list begins 5 * 24 = 120 bytes on, so an earlier image's list stays intact when
  // another image is imported.
  EXPECT_EQ(guest_read32(kImg + 16 + 8), kSpuSeglistBase + 5 * 24);
}

TEST(SpuImageImport, list_stops_at_thirty_two_segments) {
  tw_test_guest_space();
  std::vector<spu_phdr> ph;
  // Memory size is twice the file size, so each header asks for two records: 40 headers would need
  // 80, against a limit of 32.
  for (uint32_t i = 0; i < 40; i++) ph.push_back({1, 0x200, i * 0x100, 0x10, 0x20});
  std::vector<uint8_t> elf = spu_elf(0, ph);
  guest_write_bytes(kElf, elf.data(), elf.size());
  import(kImg, kElf);
  auto recs = read_records(kImg);
  ASSERT_EQ(recs.size(), 32u);
  // Pairs fill the list evenly: records 30 and 31 are the copy and the fill of header 15.
  EXPECT_EQ(recs[30], (seg_record{1, 15 * 0x100, 0x10, kElf + 0x200}));
  EXPECT_EQ(recs[31], (seg_record{2, 15 * 0x100 + 0x10, 0x10, 0}));
  // A copy as the 32nd segment gets no fill after it.
  ph.insert(ph.begin(), {1, 0x200, 0xF000, 0x10, 0x10});
  elf = spu_elf(0, ph);
  guest_write_bytes(kElf, elf.data(), elf.size());
  import(kImg, kElf);
  recs = read_records(kImg);
  ASSERT_EQ(recs.size(), 32u);
  // The extra copy at the front shifts the pairs by one, so header 15's copy lands at 1 + 2 * 15 =
  // 31 and its fill would have been the 33rd record.
  EXPECT_EQ(recs[31], (seg_record{1, 15 * 0x100, 0x10, kElf + 0x200}));
}

TEST(SpuImageImport, header_size_zero_steps_thirty_two_bytes) {
  tw_test_guest_space();
  std::vector<uint8_t> elf = spu_elf(0x40, {{1, 0x200, 0x100, 0x40, 0x40}, {1, 0x300, 0x400, 0x40, 0x40}}, 0);
  guest_write_bytes(kElf, elf.data(), elf.size());
  import(kImg, kElf);
  EXPECT_EQ(read_records(kImg), (std::vector<seg_record>{{1, 0x100, 0x40, kElf + 0x200}, {1, 0x400, 0x40, kElf + 0x300}}));
}

TEST(SpuImageImport, non_elf_and_null_sources_change_nothing) {
  tw_test_guest_space();
  // The pattern makes any write to the 16-byte image block visible.
  guest_fill(kImg, 0xAB, 16);
  guest_write32(kElf, 0x12345678);
  // A source without the ELF magic still reports success, so the return value alone doesn't tell
  // the caller whether anything was imported.
  EXPECT_EQ(import(kImg, kElf), 0u);
  EXPECT_EQ(import(kImg, 0), 0u);
  EXPECT_EQ(import(0, kElf), 0u);
  EXPECT_EQ(guest_read32(kImg + 4), 0xABABABABu);
  EXPECT_EQ(spu_image_registry_lookup(kImg), 0u);
  // A header table that points past the guest space ends the walk.
  std::vector<uint8_t> elf = spu_elf(0, {{1, 0x200, 0, 0x10, 0x10}});
  put_be32(elf, 28, 0xFFFFFFF0);
  guest_write_bytes(kElf, elf.data(), elf.size());
  EXPECT_EQ(import(kImg, kElf), 0u);
  // Unlike the cases above, the magic is valid here, so the block is written: no records and a
  // null list in place of the 0xAB pattern.
  EXPECT_EQ(guest_read32(kImg + 12), 0u);
  EXPECT_EQ(guest_read32(kImg + 8), 0u);
}

TEST(SpuImageImport, hostile_headers_stay_inside_the_guest_space) {
  tw_test_guest_space();
  struct row {
    const char* what;
    uint32_t phoff;
    uint16_t phentsize, phnum;
    // Counts records, not headers. In the last row the windows at bytes 0, 7 and 11 of the header
    // begin with the word 1. The third reads a file size of 0x07000000 and a memory size of
    // 0x80000000, so it adds a fill, and three copies plus one fill make 4.
    uint32_t want_segments;
  };
  // One loadable header at +52; the rest of each table is whatever follows in memory.
  const row rows[] = {
      {"every header number, wide steps", 52, 0xFFFF, 0xFFFF, 1},
      {"table that wraps past 4 GiB", 0xFFF00000, 32, 0xFFFF, 0},
      {"table at the last bytes of the space", 0xFFFFFFF0 - kElf, 32, 4, 0},
      {"headers overlapping byte by byte", 52, 1, 0xFFFF, 4},  // three windows read as loadable
  };
  for (const row& r : rows) {
    // The file size is larger than the memory size, so this header gives a copy and no fill.
    std::vector<uint8_t> elf = spu_elf(0x40, {{1, 0xFFFFFF00, 0x100, 0xFFFFFFFF, 0x10}});
    put_be32(elf, 28, r.phoff);
    put_be16(elf, 42, r.phentsize);
    put_be16(elf, 44, r.phnum);
    guest_write_bytes(kElf, elf.data(), elf.size());
    // Clears the end of the space so that the bytes where one table starts hold nothing left from
    // earlier. That table begins at 0xFFFFFFF0, where 16 bytes remain, too few for a 32-byte
    // header.
    guest_fill(0xFFFFFF00, 0, 0x100);
    guest_fill(kImg, 0xAB, 16);
    EXPECT_EQ(import(kImg, kElf), 0u) << r.what;
    EXPECT_EQ(guest_read32(kImg + 12), r.want_segments) << r.what;
    // The source address is recorded as the header says; nothing is read from it here.
    if (r.want_segments) {
      // The sum wraps at 32 bits: 0x00300000 + 0xFFFFFF00 gives 0x002FFF00.
      EXPECT_EQ(read_records(kImg)[0], (seg_record{1, 0x100, 0xFFFFFFFF, kElf + 0xFFFFFF00u}));
    }
  }
  // A magic number in the last bytes of the space, without room for a header.
  guest_write_bytes(0xFFFFFFFC, "\x7F" "ELF", 4);
  guest_fill(kImg, 0xAB, 16);
  // The magic matches, but a header would run past the end of the space, so the source is treated
  // like one that isn't an ELF file and the block keeps its pattern.
  EXPECT_EQ(import(kImg, 0xFFFFFFFC), 0u);
  EXPECT_EQ(guest_read32(kImg + 4), 0xABABABABu);
}

TEST(SpuImageImport, registry_keeps_one_entry_per_image_and_holds_thirty_two) {
  spu_image_registry_add(0x1000, 0x2000);
  // A second add for the same image replaces the source instead of taking another slot.
  spu_image_registry_add(0x1000, 0x3000);
  EXPECT_EQ(spu_image_registry_lookup(0x1000), 0x3000u);
  spu_image_registry_add(0, 0x3000);
  spu_image_registry_add(0x5000, 0);
  EXPECT_EQ(spu_image_registry_lookup(0x5000), 0u);
  // Adds 31 entries to the one for 0x1000, which makes exactly 32. Had either of the zero adds
  // above used a slot, the last entry here would have been dropped and its lookup below would
  // fail.
  for (uint32_t i = 1; i < 32; i++) spu_image_registry_add(0x10000 + i, 0x20000 + i);
  spu_image_registry_add(0x99999, 0x1);  // full: dropped
  EXPECT_EQ(spu_image_registry_lookup(0x99999), 0u);
  EXPECT_EQ(spu_image_registry_lookup(0x10000 + 31), 0x20000u + 31);
  EXPECT_EQ(spu_image_registry_lookup(0), 0u);
}

TEST(SpuImageImport, segment_lists_start_again_before_the_image_staging_area) {
  uint32_t first = spu_seglist_reserve(24);
  EXPECT_EQ(first, kSpuSeglistBase);
  // Sized to leave 100 bytes: the window less the 24 bytes already reserved and the 100 to spare.
  // A full list needs 24 * 32 = 768 bytes and so cannot fit.
  uint32_t big = kSpuSeglistWindowEnd - kSpuSeglistBase - 24 - 100;
  EXPECT_EQ(spu_seglist_reserve(big), kSpuSeglistBase + 24);
  // 100 bytes are left: a longer list starts again at the base instead of spilling over.
  EXPECT_EQ(spu_seglist_reserve(24 * 32), kSpuSeglistBase);
}

// ---- TLS and the bump region ----

TEST(ProcessServices, tls_setup_copies_the_image_and_zeroes_the_rest) {
  tw_test_guest_space();
  std::vector<uint8_t> img(0x80);
  for (size_t i = 0; i < img.size(); i++) img[i] = uint8_t(i + 1);
  guest_write_bytes(0x00400000, img.data(), img.size());
  // Filled beyond the block's 0x100 bytes, so both the zeroing of the tail and its exact end can
  // be seen.
  guest_fill(kTlsWindowBase, 0xEE, 0x200);
  ppu_context c = call_raw(sys_initialize_tls, {0, 0x00400000, 0x80, 0x100});
  EXPECT_EQ(c.gpr[3], 0u);
  // r13 points 0x7000 past the block's start, the usual bias of the 64-bit PowerPC thread pointer,
  // so tests subtract 0x7000 to find the block.
  EXPECT_EQ(c.gpr[13], kTlsWindowBase + 0x7000u);
  std::vector<uint8_t> got(0x100);
  guest_read_bytes(kTlsWindowBase, got.data(), got.size());
  EXPECT_TRUE(std::equal(img.begin(), img.end(), got.begin()));
  EXPECT_TRUE(std::all_of(got.begin() + 0x80, got.end(), [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(guest_read8(kTlsWindowBase + 0x100), 0xEEu);
  // The cursor moved by (0x100 + 0x8000) rounded up to 4 KiB.
  c = call_raw(sys_initialize_tls, {0, 0, 0, 0});
  EXPECT_EQ(c.gpr[13], kTlsWindowBase + 0x9000u + 0x7000u);
}

TEST(ProcessServices, tls_setup_refuses_blocks_past_its_window) {
  tw_test_guest_space();
  // In 32 bits 0xFFFFFFFF + 0x8000 would wrap to 0x7FFF and look like a small block. The size
  // check has to catch this, and r13 stays unset on refusal.
  ppu_context c = call_raw(sys_initialize_tls, {0, 0x00400000, 0xFFFFFFFF, 0xFFFFFFFF});
  EXPECT_EQ(c.gpr[3], lv2_err(CELL_ENOMEM));
  EXPECT_EQ(c.gpr[13], 0u);
  // An image larger than its block copies no more than the block.
  guest_fill(0x00400000, 0x11, 0x20000);
  c = call_raw(sys_initialize_tls, {0, 0x00400000, 0x20000, 0x10});
  EXPECT_EQ(c.gpr[3], 0u);
  uint32_t block = uint32_t(c.gpr[13]) - 0x7000;
  // The block is 0x10 + 0x8000 rounded up to 0x9000, so this is its last byte: the copy is bounded
  // by the whole block, not by the 0x10 bytes of requested memory size.
  EXPECT_EQ(guest_read8(block + 0x8FFF), 0x11u);
  c = call_raw(sys_initialize_tls, {0, 0, 0, 0x10});
  EXPECT_EQ(uint32_t(c.gpr[13]) - 0x7000, block + 0x9000);
  EXPECT_EQ(guest_read8(block + 0x9000), 0u);
}

TEST(ProcessServices, bump_allocation_aligns_and_stops_before_the_main_stack) {
  tw_test_guest_space();
  EXPECT_EQ(guest_bump_alloc(1, 0), kBumpWindowBase);
  // After one byte at the base, an alignment of 4 would allow +4; the answer +16 shows that
  // smaller alignments are raised to 16.
  EXPECT_EQ(guest_bump_alloc(8, 4), kBumpWindowBase + 16);
  EXPECT_EQ(guest_bump_alloc(0x100, 0x1000), kBumpWindowBase + 0x1000);
  EXPECT_TRUE(guest_is_committed(kBumpWindowBase + 0x1000, 0x100));
  uint32_t rest = kMainStackBase - (kBumpWindowBase + 0x1100);
  EXPECT_EQ(guest_bump_alloc(rest + 16, 16), 0u);  // one step too far
  // Succeeds because the refused request before it left the cursor where it was. This one ends
  // exactly at the main stack's base, which is allowed.
  EXPECT_EQ(guest_bump_alloc(rest, 16), kBumpWindowBase + 0x1100);
  EXPECT_EQ(guest_bump_alloc(1, 16), 0u);
  // An extreme size with an extreme alignment must fail with 0 rather than wrap round to a low
  // address.
  EXPECT_EQ(guest_bump_alloc(0xFFFFFFFF, 0x80000000), 0u);
}

TEST(ProcessServices, bump_allocation_is_safe_from_many_threads) {
  tw_test_guest_space();
  std::vector<std::thread> ts;
  std::vector<uint32_t> got[4];
  for (int t = 0; t < 4; t++)
    ts.emplace_back([&, t] {
      // Each thread appends to its own vector, so the allocator is the one thing shared between
      // them.
      for (int i = 0; i < 1000; i++) got[t].push_back(guest_bump_alloc(32, 16));
    });
  for (auto& t : ts) t.join();
  std::set<uint32_t> all;
  for (auto& g : got) all.insert(g.begin(), g.end());
  EXPECT_EQ(all.size(), 4000u);
  // 4000 distinct addresses rule out a block given out twice, and the highest one shows that the
  // cursor moved no further than 4000 blocks of 32 bytes.
  EXPECT_EQ(*all.rbegin(), kBumpWindowBase + 32 * 3999);
}

// ---- small raw rows ----

TEST(ProcessServices, stack_test_thread_id_and_success_rows) {
  tw_test_guest_space();
  struct row {
    uint32_t addr;
    uint64_t want;
  };
  // The range runs from 0x0E000000 to 0x0FFFFFFF, both included; the neighbours on either side are
  // tested as outside.
  for (row r : {row{0x0FE00000, 1}, row{0x0E000000, 1}, row{0x0FFFFFFF, 1}, row{0xD0000000, 0}, row{0x10000000, 0},
                row{0x0DFFFFFF, 0}})
    EXPECT_EQ(call_raw(sys_process_is_stack, {r.addr}).gpr[3], r.want) << std::hex << r.addr;
  ppu_context c{};
  c.gpr[3] = 0x00500000;
  c.tid = 5;
  sysprx_ppu_thread_get_id(&c);
  EXPECT_EQ(c.gpr[3], 0u);
  EXPECT_EQ(guest_read64(0x00500000), 5u);
  // The pointer has to be set again because the handler overwrote r3 with its result.
  c.gpr[3] = 0x00500000;
  c.tid = 0;
  sysprx_ppu_thread_get_id(&c);
  // A context without a thread number reports this fixed id instead of 0.
  EXPECT_EQ(guest_read64(0x00500000), 0x7FFFFFFEu);
  EXPECT_EQ(call_raw(hle_raw_success, {7}).gpr[3], 0u);
}

TEST(ProcessServices, system_time_counts_microseconds_from_the_first_call) {
  uint64_t t0 = call_raw(sys_time_get_system_time, {}).gpr[3];
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  uint64_t t1 = call_raw(sys_time_get_system_time, {}).gpr[3];
  // Holds only if no earlier call in the process has started the clock. The bounds below leave
  // slack for timer rounding and a busy host.
  EXPECT_LT(t0, 20000u);
  EXPECT_GE(t1 - t0, 19000u);
  EXPECT_LT(t1 - t0, 5000000u);
}

TEST(ProcessServices, registration_binds_the_graphics_callback) {
  // With no generated functions present, the lookup below can succeed only through what the
  // registration adds.
  EXPECT_EQ(ppu_func_table_count, 0u);  // the empty generated set of the test support
  sysprx_register_raw();
  EXPECT_EQ(ppu_func_lookup(0x20002F00), gcm_context_callback);
}

// ---- offline sockets ----

TEST(OfflineSockets, sockets_count_up_and_receives_would_block) {
  tw_test_guest_space();
  EXPECT_EQ(call_raw(net_offline_socket, {}).gpr[3], 3u);
  EXPECT_EQ(call_raw(net_offline_socket, {}).gpr[3], 4u);
  EXPECT_EQ(call_raw(net_offline_socket, {}).gpr[3], 5u);
  // Without an errno word there is nowhere to store a code, and the call still has to return -1.
  EXPECT_EQ(call_raw(net_offline_recv, {}).gpr[3], ~0ull);  // before the errno word exists
  uint32_t w = uint32_t(call_raw(net_offline_errno_loc, {}).gpr[3]);
  ASSERT_NE(w, 0u);
  EXPECT_EQ(w % 16, 0u);
  guest_write32(w, 0);
  EXPECT_EQ(call_raw(net_offline_recv, {1, 2, 3}).gpr[3], ~0ull);
  // 35 is the would-block code; it goes into the guest's word on a failed receive once that word
  // exists.
  EXPECT_EQ(guest_read32(w), 35u);
  EXPECT_EQ(call_raw(net_offline_errno_loc, {}).gpr[3], w);
  // Reports the full length from r5 as sent, so guest code sees a complete send.
  EXPECT_EQ(call_raw(net_offline_send, {3, 0x1000, 777}).gpr[3], 777u);
  EXPECT_EQ(call_raw(net_offline_ok, {9}).gpr[3], 0u);
}

TEST(OfflineSockets, poll_and_select_report_nothing) {
  tw_test_guest_space();
  for (int i = 0; i < 3; i++) {
    guest_write32(0x00700000 + 8 * i, 4);
    // The upper half holds the requested events and the lower half the returned ones. Poll must
    // clear the 5 and keep the 1.
    guest_write32(0x00700004 + 8 * i, 0x00010005);
  }
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(call_raw(net_offline_poll, {0x00700000, 2, 0}).gpr[3], 0u);
  EXPECT_EQ(guest_read32(0x00700004), 0x00010000u);
  EXPECT_EQ(guest_read32(0x0070000C), 0x00010000u);
  EXPECT_EQ(guest_read32(0x00700014), 0x00010005u);  // beyond the count
  EXPECT_EQ(call_raw(net_offline_poll, {0x00700000, 1, 100000}).gpr[3], 0u);  // sleeps at most 100 ms
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(ms, 95);
  EXPECT_LT(ms, 3000);
  guest_fill(0x00710000, 0xFF, 128);
  guest_fill(0x00720000, 0xFF, 132);
  guest_write64(0x00730000, 0);
  guest_write64(0x00730008, 0);
  // The count is 0 and the write set is null, yet the other two sets are cleared over their full
  // 128 bytes. The word at +128 shows that the clearing ends there.
  EXPECT_EQ(call_raw(net_offline_select, {0, 0x00710000, 0, 0x00720000, 0x00730000}).gpr[3], 0u);
  EXPECT_EQ(guest_read32(0x00710000 + 124), 0u);
  EXPECT_EQ(guest_read32(0x00720000 + 124), 0u);
  EXPECT_EQ(guest_read32(0x00720000 + 128), 0xFFFFFFFFu);
}

// ---- main-table rows ----

TEST(ProcessRows, module_queries_random_numbers_and_parameters) {
  tw_test_guest_space();
  tw_test_put_string(0x00800000, "cellSpurs");
  guest_write32(0x00800100, 0xFFFFFFFF);
  EXPECT_EQ(hle_sys_prx_get_module_id_by_name(0x00800000, 0, 0x00800100, 0, 0, 0, 0, 0), lv2_err(CELL_PRX_ERROR_UNKNOWN_MODULE));
  // The output word is cleared even though the call fails, so the guest doesn't keep a stale id.
  EXPECT_EQ(guest_read32(0x00800100), 0u);
  EXPECT_EQ(hle_sys_prx_get_module_id_by_name(0, 0, 0, 0, 0, 0, 0, 0), lv2_err(CELL_PRX_ERROR_UNKNOWN_MODULE));
  EXPECT_EQ(hle_sys_prx_exitspawn_with_level(0, 0, 0, 0, 0, 0, 0, 0), 0u);
  EXPECT_EQ(hle_sys_get_random_number(0, 16, 0, 0, 0, 0, 0, 0), lv2_err(CELL_EFAULT));
  EXPECT_EQ(hle_sys_get_random_number(0x00810000, 0, 0, 0, 0, 0, 0, 0), lv2_err(CELL_EFAULT));
  // The start is valid, but 0x100 bytes from 0xFFFFFFF0 would pass the end of the space, so the
  // whole request is refused.
  EXPECT_EQ(hle_sys_get_random_number(0xFFFFFFF0, 0x100, 0, 0, 0, 0, 0, 0), lv2_err(CELL_EFAULT));
  guest_fill(0x00810000, 0, 0x2010);
  EXPECT_EQ(hle_sys_get_random_number(0x00810000, 0x2000, 0, 0, 0, 0, 0, 0), 0u);
  int zero_words = 0;
  for (uint32_t i = 0; i < 0x2000; i += 4) zero_words += guest_read32(0x00810000 + i) == 0;
  // Of 2048 random words practically none should be zero. The small allowance avoids a chance
  // failure while still catching a part left unfilled.
  EXPECT_LT(zero_words, 8);
  EXPECT_EQ(guest_read32(0x00812000), 0u);
  guest_fill(0x00820000, 0x55, 0x104);
  EXPECT_EQ(hle_sys_process_get_paramsfo(0, 0, 0, 0, 0, 0, 0, 0), lv2_err(CELL_EFAULT));
  EXPECT_EQ(hle_sys_process_get_paramsfo(0x00820000, 0, 0, 0, 0, 0, 0, 0), 0u);
  EXPECT_EQ(guest_read32(0x008200FC), 0u);
  // The block written is 0x100 bytes long, and the word after it must survive.
  EXPECT_EQ(guest_read32(0x00820100), 0x55555555u);
  EXPECT_EQ(hle_sys_process_getpid(0, 0, 0, 0, 0, 0, 0, 0), 1001u);
  guest_write32(0x00830000, 9);
  EXPECT_EQ(hle_sys_process_get_number_of_object(1, 0x00830000, 0, 0, 0, 0, 0, 0), 0u);
  EXPECT_EQ(guest_read32(0x00830000), 0u);
  EXPECT_EQ(hle_sys_process_is_spu_lock_line_reservation_address(0xD0000000, 1, 0, 0, 0, 0, 0, 0), 0u);
}

namespace {
std::atomic<int> once_calls{0};
uint64_t once_hook(uint32_t opd, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  // Confirms that the function address reaches the guest call unchanged. The counter is atomic
  // since the callers are on several threads.
  EXPECT_EQ(opd, 0x00900100u);
  once_calls++;
  return 0;
}
}  // namespace

TEST(ProcessRows, thread_once_runs_the_function_once) {
  tw_test_guest_space();
  // Sends guest calls to the host function above, so no guest code is needed. It is taken out
  // again at the end so later tests don't run into it.
  g_guest_call_hook = once_hook;
  guest_write32(0x00900000, 0);
  // A null control word is refused before the function runs; the total of one call checked below
  // would otherwise be exceeded.
  EXPECT_EQ(hle_sys_ppu_thread_once(0, 0x00900100, 0, 0, 0, 0, 0, 0), lv2_err(CELL_EINVAL));
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; i++)
    ts.emplace_back([] { EXPECT_EQ(hle_sys_ppu_thread_once(0x00900000, 0x00900100, 0, 0, 0, 0, 0, 0), 0u); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(once_calls.load(), 1);
  // The control word goes from 0 to 1, which is how later callers know the function has run.
  EXPECT_EQ(guest_read32(0x00900000), 1u);
  g_guest_call_hook = nullptr;
}

// ---- process exit, in a child process ----

TEST(ProcessExit, child_body) {
  // In an ordinary run this test skips itself, since its last call would end the whole test
  // program.
  if (!std::getenv("TW_EXIT_CHILD")) GTEST_SKIP() << "run by the exit tests";
  std::atexit([] { std::printf("exit handler ran\n"); });
  if (std::getenv("QOWR_NOEXIT"))
    std::thread([] {
      for (int i = 0; i < 3; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::printf("other thread alive\n");
        // Output to a pipe is buffered, and the parent stops this child with a signal, so lines
        // that were not flushed would be lost.
        std::fflush(stdout);
      }
    }).detach();
  // The upper half is set on purpose: the exit code comes from the low 32 bits, here 7.
  hle_sys_process_exit(0xFFFFFFFF00000007ull, 0, 0, 0, 0, 0, 0, 0);
}

// Builds the command that runs just child_body in a new process. env is a further NAME=value
// setting or empty, and the path is quoted for the shell.
static std::string child_cmd(const char* env) {
  return std::string("env TW_EXIT_CHILD=1 ") + env + " " + tw_sh_quote(TW_BIN_DIR "/tests/" TW_TEST_EXE) +
         " --gtest_filter=ProcessExit.child_body";
}

TEST(ProcessExit, exit_returns_the_code_and_runs_exit_handlers) {
  std::string out;
  // The child's status is the guest's exit code, which also shows that the process ended through
  // this call and not by a failed test.
  EXPECT_EQ(tw_test_run(child_cmd(""), &out), 7);
  EXPECT_NE(out.find("[sysPrxForUser] sys_process_exit(code=7)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("exit handler ran"), std::string::npos) << out;
}

TEST(ProcessExit, noexit_parks_the_caller_while_other_threads_run) {
  std::string out;
  // timeout reports 124 when it had to stop the command, so this status proves that the child was
  // still running after one second. The other thread prints at about 100, 200 and 300 ms, well
  // within that time.
  EXPECT_EQ(tw_test_run("timeout 1 " + child_cmd("QOWR_NOEXIT=1"), &out), 124);
  EXPECT_NE(out.find("[sysPrxForUser] sys_process_exit(code=7)\n"
                     "[sysPrxForUser] sys_process_exit IGNORED (QOWR_NOEXIT) -- parking thread\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("other thread alive\nother thread alive\nother thread alive"), std::string::npos) << out;
  // Exit handlers must not run while the process is merely parked.
  EXPECT_EQ(out.find("exit handler ran"), std::string::npos) << out;
}
