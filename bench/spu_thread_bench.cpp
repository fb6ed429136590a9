// LV2 SPU threads against host baselines measured in the same run:
// - a mailbox round trip (PPU write_spu_mb, the SPU's blocking inbound read, its
//   outbound interrupt mailbox, the event queue, the PPU's receive) against a
//   std::condition_variable ping-pong between two host threads;
// - a group start and join of one lifted thread against a host thread start and
//   join with the same stack reservation.
// The SPU calls log every call: run with 2>/dev/null.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "core/guest_mem.h"
#include "core/syscall.h"
#include "host/thread.h"
#include "kernel/event.h"
#include "spu/spu_context.h"
#include "tests/support/guest_fixture.h"

namespace {
constexpr uint32_t kElf = 0x30000000, kImage = 0x30001000, kArgs = 0x30001100, kOut = 0x30001200;
constexpr uint32_t kEcho = 0x3000, kQuit = 0x3100;
constexpr uint32_t kStopValue = 0x9FFFFFFF;

// Echoes every inbound word back through the outbound interrupt mailbox, as a plain
// delivery (top byte 0x90), until kStopValue.
void echo_program(spu_context* c) {
  for (;;) {
    uint32_t w[4];
    spu_rdch(w, c, 29);
    if (w[0] == kStopValue) break;
    uint32_t v[4] = {0x90000000u | (w[0] & 0xFFFFFF), 0, 0, 0};
    spu_wrch(c, 30, v);
  }
  uint32_t v[4] = {0, 0, 0, 0};
  spu_wrch(c, 28, v);
  spu_gen_stop(c, 0x102);
}
void quit_program(spu_context* c) {
  uint32_t v[4] = {1, 0, 0, 0};
  spu_wrch(c, 28, v);
  spu_gen_stop(c, 0x102);
}

uint64_t sc(ppu_context* c, uint64_t n, std::initializer_list<uint64_t> a) { return tw_test_syscall(c, n, a); }

void setup() {
  static bool done = false;
  if (done) return;
  done = true;
  setenv("PS3_VERBOSE", "0", 1);
  setenv("SPU_CH_BLOCK", "1", 1);
  tw_test_guest_space();
  lv2_install_syscalls(lv2_syscall_table);
  spu_fn_set_current_image(0);
  spu_fn_register(kEcho, echo_program);
  spu_fn_register(kQuit, quit_program);
  std::thread([] {}).join();
}

// An ELF header with no program headers and the given entry, imported at kImage + 16 * slot.
uint32_t image_with_entry(ppu_context* c, uint32_t entry, uint32_t slot) {
  uint32_t elf = kElf + 0x100 * slot, img = kImage + 0x10 * slot;
  for (uint32_t i = 0; i < 52; i += 4) guest_write32(elf + i, 0);
  guest_write32(elf, 0x7F454C46);
  guest_write32(elf + 4, 0x01020100);
  guest_write32(elf + 24, entry);
  guest_write32(elf + 28, 52);
  sc(c, lv2sc::sys_spu_image_import, {img, elf});
  return img;
}

void BM_SpuMailboxRoundTrip(benchmark::State& st) {
  setup();
  ppu_context c{};
  uint32_t img = image_with_entry(&c, kEcho, 0);
  uint32_t q = lv2_event_queue_create_direct(0, 127);
  sc(&c, lv2sc::sys_spu_thread_group_create, {kOut, 1, 100, 0});
  uint32_t g = guest_read32(kOut);
  for (uint32_t i = 0; i < 32; i += 4) guest_write32(kArgs + i, 0);
  sc(&c, lv2sc::sys_spu_thread_initialize, {kOut, g, 0, img, 0, kArgs});
  uint32_t tid = guest_read32(kOut);
  sc(&c, lv2sc::sys_spu_thread_connect_event, {tid, q, 1, 0x90});
  sc(&c, lv2sc::sys_spu_thread_group_start, {g});
  uint32_t n = 0;
  for (auto _ : st) {
    sc(&c, lv2sc::sys_spu_thread_write_spu_mb, {tid, ++n & 0xFFFFFF});
    if (sc(&c, lv2sc::sys_event_queue_receive, {q, kOut + 0x40, 0}) != 0 || (c.gpr[5] & 0xFFFFFF) != (n & 0xFFFFFF)) {
      st.SkipWithError("lost round trip");
      break;
    }
  }
  sc(&c, lv2sc::sys_spu_thread_write_spu_mb, {tid, kStopValue});
  sc(&c, lv2sc::sys_spu_thread_group_join, {g, kOut + 0x10, kOut + 0x14});
  sc(&c, lv2sc::sys_spu_thread_group_destroy, {g});
}
BENCHMARK(BM_SpuMailboxRoundTrip)->UseRealTime();

void BM_HostCondvarPingPong(benchmark::State& st) {
  std::mutex m;
  std::condition_variable to_peer, to_main;
  uint32_t word = 0, answer = 0;
  bool quit = false;
  std::thread peer([&] {
    std::unique_lock<std::mutex> lk(m);
    for (;;) {
      to_peer.wait(lk, [&] { return word != answer || quit; });
      if (quit) return;
      answer = word;
      to_main.notify_one();
    }
  });
  uint32_t n = 0;
  for (auto _ : st) {
    std::unique_lock<std::mutex> lk(m);
    word = ++n;
    to_peer.notify_one();
    to_main.wait(lk, [&] { return answer == n; });
  }
  {
    std::lock_guard<std::mutex> lk(m);
    quit = true;
  }
  to_peer.notify_one();
  peer.join();
}
BENCHMARK(BM_HostCondvarPingPong)->UseRealTime();

void BM_SpuGroupStartJoin(benchmark::State& st) {
  setup();
  ppu_context c{};
  uint32_t img = image_with_entry(&c, kQuit, 1);
  sc(&c, lv2sc::sys_spu_thread_group_create, {kOut, 1, 100, 0});
  uint32_t g = guest_read32(kOut);
  for (uint32_t i = 0; i < 32; i += 4) guest_write32(kArgs + i, 0);
  sc(&c, lv2sc::sys_spu_thread_initialize, {kOut, g, 0, img, 0, kArgs});
  for (auto _ : st) {
    sc(&c, lv2sc::sys_spu_thread_group_start, {g});
    sc(&c, lv2sc::sys_spu_thread_group_join, {g, kOut + 0x10, kOut + 0x14});
  }
  sc(&c, lv2sc::sys_spu_thread_group_destroy, {g});
}
BENCHMARK(BM_SpuGroupStartJoin)->UseRealTime();

void BM_HostThreadStartJoin(benchmark::State& st) {
  std::atomic<uint32_t> ran{0};
  for (auto _ : st) {
    host_thread* t = host_thread_start([](void* a) { static_cast<std::atomic<uint32_t>*>(a)->fetch_add(1); }, &ran,
                                       size_t(16) << 20, "bench");
    host_thread_join(t);
  }
  benchmark::DoNotOptimize(ran.load());
}
BENCHMARK(BM_HostThreadStartJoin)->UseRealTime();
}  // namespace
