// The heap, cellSheap, cellSync, cellSync2, fiber, interrupt, SPURS, job-queue and pipe rows of the generated
// registration list: their NIDs, their counts, and the way hle_call reaches them.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "core/env.h"
#include "core/error_codes.h"
#include "core/hle.h"
#include "core/nid.h"
#include "kernel/heap.h"
#include "tests/support/guest_fixture.h"

namespace {
// The library a row belongs to, by its name's prefix; empty for other libraries.
std::string library_of(const std::string& name) {
  auto starts = [&](const char* p) { return name.rfind(p, 0) == 0; };
  if (starts("cellSpurs") && name.find("JobQueue") != std::string::npos) return "cellSpursJq";
  if (starts("cellSpurs") || starts("_cellSpurs")) return "cellSpurs";
  if (starts("cellDaisy")) return "cellDaisy";
  if (starts("cellSync2")) return "cellSync2";
  if (starts("cellSync")) return "cellSync";
  if (starts("cellSheap") || starts("sys_heap_") || starts("_sys_heap_") || name == "_sys_malloc" ||
      name == "_sys_memalign" || name == "_sys_free" || name == "_sys_realloc")
    return "heap";
  if (starts("cellFiberPpu") || starts("_cellFiberPpu")) return "cellFiberPpu";
  if (starts("sys_interrupt_")) return "sys_interrupt_";
  if (starts("cellRtc")) return "cellRtc";
  if (starts("cellSysmodule")) return "cellSysmodule";
  if (starts("cellUserInfo")) return "cellUserInfo";
  for (const char* lib : {"cellMsgDialog", "cellOskDialog", "cellImeJp", "cellBgdl", "cellOvis", "cellPhoto",
                          "cellPrint", "cellRemotePlay", "cellScreenShot", "cellSubdisplay", "cellUsbd", "cellVideo"})
    if (starts(lib)) return lib;
  return "";
}
}  // namespace

TEST(HleRows, every_row_of_these_libraries_carries_the_nid_of_its_name) {
  std::map<std::string, int> counts;
  for (const hle_generated_row* r = hle_generated_rows; r->name; r++) {
    std::string lib = library_of(r->name);
    if (lib.empty()) continue;
    counts[lib]++;
    EXPECT_EQ(r->nid, nid_from_name(r->name)) << r->name;
    EXPECT_EQ(r->raw, 0) << r->name << " is a main-table row";
  }
  EXPECT_EQ(counts["heap"], 21);
  EXPECT_EQ(counts["cellSync"], 31);
  EXPECT_EQ(counts["cellSync2"], 23);
  EXPECT_EQ(counts["cellFiberPpu"], 13);
  EXPECT_EQ(counts["sys_interrupt_"], 5);
  EXPECT_EQ(counts["cellRtc"], 21);
  EXPECT_EQ(counts["cellSysmodule"], 8);
  EXPECT_EQ(counts["cellUserInfo"], 6);
  EXPECT_EQ(counts["cellMsgDialog"], 8);
  EXPECT_EQ(counts["cellOskDialog"], 13);
  EXPECT_EQ(counts["cellImeJp"], 10);
  EXPECT_EQ(counts["cellBgdl"], 8);
  EXPECT_EQ(counts["cellOvis"], 6);
  EXPECT_EQ(counts["cellPhoto"], 6);
  EXPECT_EQ(counts["cellPrint"], 3);
  EXPECT_EQ(counts["cellRemotePlay"], 4);
  EXPECT_EQ(counts["cellScreenShot"], 4);
  EXPECT_EQ(counts["cellSubdisplay"], 7);
  EXPECT_EQ(counts["cellUsbd"], 9);
  EXPECT_EQ(counts["cellVideo"], 20);  // cellVideoOut, cellVideoExport and cellVideoUpload
  EXPECT_EQ(counts["cellSpurs"], 41 + 37);
  EXPECT_EQ(counts["cellSpursJq"], 14);
  EXPECT_EQ(counts["cellDaisy"], 9);
}

TEST(HleRows, hle_call_reaches_each_library_through_the_nid_of_a_name) {
  tw_test_guest_space();
  env_cache_reset();
  hle_tables_reset();
  ppu_hle_register_all();
  const uint32_t stack = 0x18000, out = 0x19000;
  auto sext = [](uint32_t code) { return uint64_t(int64_t(int32_t(code))); };
  struct {
    const char* name;
    uint64_t r3, r4;
    uint64_t want;
  } cases[] = {
      {"_sys_malloc", 1, 0, kGuestHeapBase + 16},
      {"cellSheapQueryMax", 9, out, sext(0x80410401)},  // a second name for the query
      {"cellSyncMutexInitialize", 0, 0, sext(0x80410111)},
      {"cellSync2MutexInit", 0, 0, sext(0x80410151)},
      {"cellFiberPpuYield", 0, 0, sext(0x80760009)},
      {"sys_interrupt_tag_create", 0, 0, sext(CELL_INTR_ENULL_OUT)},
      {"cellSpursFinalize", 0, 0, sext(0x80410711)},
  };
  for (auto& c : cases) {
    ppu_context ctx{};
    ctx.gpr[1] = stack;
    ctx.gpr[3] = c.r3;
    ctx.gpr[4] = c.r4;
    hle_call(nid_from_name(c.name), &ctx);
    EXPECT_EQ(ctx.gpr[3], c.want) << c.name;
  }
  ppu_tb.current = nullptr;
}

// The rows that start-up registers group by group: each carries the NID of its
// name, except the pins, which carry the NID of the platform name that their
// library exports; every group is registered by a start-up step.
TEST(HleRows, every_group_row_carries_the_nid_of_its_name_or_of_its_pin) {
  const std::map<std::string, std::string> pins = {
      {"_sys_spu_image_import", "sys_spu_image_import"}, {"sys_net_bnet_recvfrom", "recvfrom"},
      {"sys_net_bnet_recv", "recv"},
      {"sys_net_bnet_recvmsg", "recvmsg"},
      {"sys_net_bnet_poll", "socketpoll"},
      {"sys_net_bnet_select", "socketselect"},
      {"netInitializeNetworkEx", "sys_net_initialize_network_ex"},
      {"netSocket", "socket"},
      {"netBind", "bind"},
      {"netSetSockOpt", "setsockopt"},
      {"netSendTo", "sendto"},
      {"netClose", "socketclose"},
      {"netGetHostByName", "gethostbyname"},
      {"netFinalizeNetwork", "sys_net_finalize_network"},
      {"netFreethreadContext", "sys_net_free_thread_context"},
      {"sys_net_host_errno_loc", "_sys_net_errno_loc"}};
  const std::map<std::string, int> group_rows = {
      {"gcm_init_body", 1}, {"spu_image_import", 1}, {"gamma", 1},         {"net_offline", 15},
      {"sysprx_process", 5}, {"lwmutex", 7},         {"spinlock", 4},      {"lwcond", 6},
      {"sysprx_thread", 3}, {"sysprx_mmapper", 5},  {"lv2_init", 2},       {"cellfs", 27},
      {"boot_config", 4},   {"savedata_ctx", 2},  {"text_overrides", 5}, {"host_sockets", 28},
      {"npscore_ranking", 4}};
  std::map<std::string, int> counts;
  for (const hle_group_row* r = hle_group_rows; r->name; r++) {
    counts[r->group]++;
    EXPECT_TRUE((r->raw != nullptr) != (r->fast != nullptr)) << r->name;
    auto pin = pins.find(r->name);
    EXPECT_EQ(r->nid, nid_from_name(pin == pins.end() ? r->name : pin->second.c_str())) << r->name;
  }
  EXPECT_EQ(counts, group_rows);
}

// No firmware row is registered by hand: outside the registry itself, every row
// of the tree is a marker row (the registrars are called only with the rows the
// generator wrote).
TEST(HleRows, no_source_registers_a_row_by_hand) {
  std::string log;
  std::string cmd = std::string("cd ") + TW_SOURCE_DIR +
                    " && grep -rnE 'hle_register(_raw|_fastpath)?\\(|nid_from_name\\(' --include=*.cpp --include=*.h"
                    " core kernel spu system gcm media net game diag overlay runner 2>/dev/null"
                    " | grep -vE '^core/(hle|nid)\\.(cpp|h):'";
  tw_test_run(cmd, &log);
  EXPECT_EQ(log, "") << log;
}
