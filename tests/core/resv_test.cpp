#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "core/guest_mem.h"
#include "core/resv.h"
#include "core/tsan_racy.h"
#include "diag/diag.h"
#include "host/memory.h"
#include "host/sync.h"
#include "tests/support/guest_fixture.h"

namespace {

constexpr uint32_t kWord = 0x10100040;  // a word in its own 128-byte line
constexpr uint32_t kEq = 0x20000000, kSo = 0x10000000;

// A guest thread's context, registered and made current on the calling host thread.
struct guest_thread_ctx {
  std::unique_ptr<ppu_context> ctx = std::make_unique<ppu_context>();
  explicit guest_thread_ctx(uint64_t tid) {
    ctx->tid = tid;
    ctx->resv_addr = kResvCancelled;
    ppu_resv_register(ctx.get());
  }
  ~guest_thread_ctx() { ppu_resv_unregister(ctx.get()); }
  ppu_context* use() {
    ppu_tb.current = ctx.get();
    return ctx.get();
  }
};

// An SPU-side holder as the SPU runtime will embed it.
struct fake_spu {
  resv_holder h{};
  volatile uint32_t events = 0;
  std::atomic<int> wakes{0};
  fake_spu() {
    h.event_status = &events;
    h.wake = [](resv_holder* self) { reinterpret_cast<fake_spu*>(self)->wakes++; };
    h.image_id = 7;
  }
  ~fake_spu() { resv_holder_unregister(&h); }
  // The first reservation of a line registers; later ones only record it.
  void getllar(uint32_t ea) {
    if (resv_holder_set(&h, ea)) return;
    guest_store_lock();
    resv_holder_register(&h, ea);
    guest_store_unlock();
    ASSERT_EQ(resv_holder_set(&h, ea), 1);
  }
  bool lost() const { return (events & kSpuEventLostReservation) && !h.resv_valid; }
};

uint32_t increment(ppu_context* c, uint32_t ea) {
  for (uint32_t tries = 1;; tries++) {
    uint32_t v = uint32_t(ppu_lwarx(c, ea));
    ppu_stwcx_cr(c, ea, v + 1);
    if (c->cr & kEq) return tries;
  }
}

class Resv : public ::testing::Test {
 protected:
  void SetUp() override {
    tw_test_guest_space();
    guest_write32(kWord, 0);
  }
  void TearDown() override { ppu_tb.current = nullptr; }
};

void run_four_incrementers(uint32_t ea, int per_thread) {
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; t++)
    ts.emplace_back([=] {
      guest_thread_ctx g(100 + t);
      ppu_context* c = g.use();
      for (int i = 0; i < per_thread; i++) increment(c, ea);
      ppu_tb.current = nullptr;
    });
  for (auto& t : ts) t.join();
}

TEST_F(Resv, four_threads_incrementing_one_word_reach_the_exact_total) {
  run_four_incrementers(kWord, 20000);
  EXPECT_EQ(guest_read32(kWord), 80000u);
}

TEST_F(Resv, four_threads_incrementing_a_word_on_an_spu_reserved_line_reach_the_exact_total) {
  fake_spu spu;
  spu.getllar(kWord & ~127u);
  run_four_incrementers(kWord, 10000);
  EXPECT_EQ(guest_read32(kWord), 40000u);
  EXPECT_TRUE(spu.lost());
}

TEST_F(Resv, stwcx_fails_after_another_thread_stores_conditionally_to_the_address) {
  guest_thread_ctx a(1);
  ppu_context* c = a.use();
  c->cr = 0x0ABCDEF0;
  uint32_t v = uint32_t(ppu_lwarx(c, kWord));
  std::thread([&] {
    guest_thread_ctx b(2);
    increment(b.use(), kWord);
  }).join();
  EXPECT_EQ(c->resv_addr, kResvCancelled);
  ppu_stwcx_cr(c, kWord, v + 100);
  EXPECT_EQ(c->cr & kEq, 0u);
  EXPECT_EQ(c->cr & 0x0FFFFFFF, 0x0ABCDEF0u) << "only CR0 changes";
  EXPECT_EQ(c->resv_addr, 0u);
  EXPECT_EQ(guest_read32(kWord), 1u);
}

TEST_F(Resv, stwcx_succeeds_after_a_plain_store_of_the_same_value) {
  guest_write32(kWord, 5);
  guest_thread_ctx a(1);
  ppu_context* c = a.use();
  uint32_t v = uint32_t(ppu_lwarx(c, kWord));
  std::thread([] { guest_write32(kWord, 5); vm_st32(kWord, 5); }).join();
  ppu_stwcx_cr(c, kWord, v + 1);
  EXPECT_EQ(c->cr & kEq, kEq);
  EXPECT_EQ(guest_read32(kWord), 6u);
}

TEST_F(Resv, stwcx_fails_when_the_word_changed_and_changed_back_is_caught_only_by_value) {
  guest_thread_ctx a(1);
  ppu_context* c = a.use();
  ppu_lwarx(c, kWord);
  std::thread([] { guest_write32(kWord, 9); }).join();
  ppu_stwcx_cr(c, kWord, 1);
  EXPECT_EQ(c->cr & kEq, 0u);
  EXPECT_EQ(guest_read32(kWord), 9u);
}

TEST_F(Resv, stwcx_copies_summary_overflow_and_fails_without_a_reservation) {
  guest_thread_ctx a(1);
  ppu_context* c = a.use();
  c->xer = 0x80000000;
  ppu_lwarx(c, kWord);
  ppu_stwcx_cr(c, kWord, 3);
  EXPECT_EQ(c->cr >> 28, (kEq | kSo) >> 28);
  ppu_stwcx_cr(c, kWord, 4);  // the reservation went with the first one
  EXPECT_EQ(c->cr >> 28, kSo >> 28);
  EXPECT_EQ(guest_read32(kWord), 3u);
  ppu_lwarx(c, kWord);
  ppu_stwcx_cr(c, kWord + 4, 4);  // another address
  EXPECT_EQ(c->cr & kEq, 0u);
}

TEST_F(Resv, stdcx_cancels_reservations_on_both_words) {
  guest_write64(kWord, 0x1111111122222222ull);
  guest_thread_ctx a(1), b(2), d(3);
  ppu_context* cb = b.use();
  ppu_lwarx(cb, kWord + 4);
  ppu_context* cd = d.use();
  ppu_lwarx(cd, kWord);
  ppu_context* ca = a.use();
  uint64_t v = ppu_ldarx(ca, kWord);
  EXPECT_EQ(v, 0x1111111122222222ull);
  ppu_stdcx_cr(ca, kWord, 0x3333333344444444ull);
  EXPECT_EQ(ca->cr & kEq, kEq);
  EXPECT_EQ(guest_read64(kWord), 0x3333333344444444ull);
  EXPECT_EQ(cb->resv_addr, kResvCancelled);
  EXPECT_EQ(cd->resv_addr, kResvCancelled);
}

TEST_F(Resv, line_test_is_zero_everywhere_until_the_first_mark) {
  EXPECT_EQ(resv_line_bitmap, nullptr);
  for (uint64_t ea = 0; ea < 0x100000000ull; ea += 0x00FFFF80)
    ASSERT_EQ(resv_line_test(uint32_t(ea)), 0) << std::hex << ea;
  EXPECT_EQ(resv_line_test(0xFFFFFFFF), 0);
  fake_spu spu;
  spu.getllar(0x10200085);
  ASSERT_NE(resv_line_bitmap, nullptr);
  EXPECT_EQ(resv_line_test(0x10200080), 1);
  EXPECT_EQ(resv_line_test(0x102000FF), 1);
  EXPECT_EQ(resv_line_test(0x1020007F), 0);
  EXPECT_EQ(resv_line_test(0x10200100), 0);
  resv_holder_unregister(&spu.h);
  EXPECT_EQ(resv_line_test(0x10200080), 1) << "marks stay";
}

TEST_F(Resv, runtime_store_to_a_marked_line_breaks_the_spu_reservation_and_wakes_it) {
  fake_spu here, other_line;
  here.getllar(kWord & ~127u);
  other_line.getllar((kWord & ~127u) + 128);
  guest_write16(kWord + 0x20, 0xBEEF);
  EXPECT_TRUE(here.lost());
  EXPECT_EQ(here.events, kSpuEventLostReservation);
  EXPECT_EQ(here.wakes.load(), 1);
  EXPECT_FALSE(other_line.lost());
  EXPECT_EQ(other_line.wakes.load(), 0);
  EXPECT_EQ(guest_read16(kWord + 0x20), 0xBEEF);
}

TEST_F(Resv, every_runtime_store_form_breaks_the_spu_reservation) {
  const uint32_t line = kWord & ~127u;
  struct row {
    const char* name;
    void (*store)(uint32_t line);
  } rows[] = {
      {"write8", [](uint32_t l) { guest_write8(l + 3, 1); }},
      {"write64", [](uint32_t l) { guest_write64(l + 120, 1); }},
      {"bytes spanning into the line", [](uint32_t l) { uint8_t b[16] = {}; guest_write_bytes(l - 8, b, 16); }},
      {"fill", [](uint32_t l) { guest_fill(l + 64, 0, 4); }},
      {"unaligned store ending in the line", [](uint32_t l) { guest_write32(l - 2, 1); }},
      {"slow-path store of generated code", [](uint32_t l) { vm_st32(l + 8, 1); }},
      {"generated store's slow path itself", [](uint32_t l) { vm_write16(l + 126, 1); }},
      {"typed out-parameter", [](uint32_t l) { guest_ptr<uint32_t>(l + 16).put(1); }},
      {"typed record ending in the line", [](uint32_t l) {
         struct pair { be<uint32_t> a, b; };
         guest_ptr<pair>(l - 4).store({1, 2});
       }},
  };
  for (const row& r : rows) {
    fake_spu spu;
    spu.getllar(line);
    r.store(line);
    EXPECT_TRUE(spu.lost()) << r.name;
    resv_holder_unregister(&spu.h);
  }
}

// Generated stores test the line of their first byte, runtime stores both ends: a
// store that begins in the line before a reserved one and ends in it breaks the
// reservation only when it comes from runtime code.
TEST_F(Resv, the_line_rule_decides_whether_a_store_ending_in_a_reserved_line_breaks_it) {
  const uint32_t line = kWord & ~127u;
  struct row {
    const char* name;
    void (*store)(uint32_t at);
    bool breaks;
  } rows[] = {
      {"generated 32-bit slow store", [](uint32_t at) { vm_write32(at, 1); }, false},
      {"generated 64-bit slow store", [](uint32_t at) { vm_write64(at - 4, 1); }, false},
      {"runtime 32-bit store", [](uint32_t at) { guest_write32(at, 1); }, true},
      {"runtime 64-bit store", [](uint32_t at) { guest_write64(at - 4, 1); }, true},
  };
  for (const row& r : rows) {
    fake_spu spu;
    spu.getllar(line);
    r.store(line - 2);
    EXPECT_EQ(spu.lost(), r.breaks) << r.name;
    resv_holder_unregister(&spu.h);
  }
}

TEST_F(Resv, ppu_stwcx_into_a_reserved_line_breaks_the_spu_reservation) {
  fake_spu spu;
  spu.getllar(kWord);
  guest_thread_ctx a(1);
  increment(a.use(), kWord);
  EXPECT_TRUE(spu.lost());
  EXPECT_EQ(spu.wakes.load(), 1);
}

TEST_F(Resv, spu_write_to_a_line_cancels_ppu_reservations_but_not_its_own) {
  fake_spu writer, reader;
  writer.getllar(kWord);
  reader.getllar(kWord);
  guest_thread_ctx a(1);
  ppu_context* c = a.use();
  uint32_t v = uint32_t(ppu_lwarx(c, kWord));
  ppu_tb.current = nullptr;  // the SPU's host thread has no PPU context
  guest_store_lock();
  guest_store_raw(kWord, v, 4);  // same value: only the cancel can fail the stwcx
  resv_notify_spu_write(kWord, &writer.h);
  guest_store_unlock();
  EXPECT_FALSE(writer.lost());
  EXPECT_TRUE(reader.lost());
  EXPECT_EQ(c->resv_addr, kResvCancelled);
  a.use();
  ppu_stwcx_cr(c, kWord, v + 1);
  EXPECT_EQ(c->cr & kEq, 0u);
}

TEST_F(Resv, store_to_a_marked_line_keeps_the_storers_own_reservation_unless_resv_store_is_set) {
  // Without PPU_RESV_STORE a runtime store cancels other contexts' reservations in
  // a marked line, never the storing thread's own.
  fake_spu spu;
  spu.getllar(kWord);
  guest_thread_ctx a(1), b(2);
  ppu_context* cb = b.use();
  ppu_lwarx(cb, kWord);
  ppu_context* ca = a.use();
  uint32_t v = uint32_t(ppu_lwarx(ca, kWord));
  guest_write32(kWord + 4, 1);
  EXPECT_EQ(ca->resv_addr, kWord);
  EXPECT_EQ(cb->resv_addr, kResvCancelled);
  ppu_stwcx_cr(ca, kWord, v + 1);
  EXPECT_EQ(ca->cr & kEq, kEq);
}

TEST_F(Resv, resv_store_cancels_the_storers_own_reservation_on_the_word) {
  setenv("PPU_RESV_STORE", "", 1);
  guest_thread_ctx a(1), b(2);
  ASSERT_EQ(ppu_resv_store_switch.state, 1);
  ppu_context* cb = b.use();
  ppu_lwarx(cb, kWord + 8);  // another word of the line stays reserved
  ppu_context* ca = a.use();
  uint32_t v = uint32_t(ppu_lwarx(ca, kWord));
  guest_write32(kWord, v);  // unmarked line, same value
  EXPECT_EQ(ca->resv_addr, kResvCancelled);
  EXPECT_EQ(cb->resv_addr, kWord + 8);
  ppu_stwcx_cr(ca, kWord, v + 1);
  EXPECT_EQ(ca->cr & kEq, 0u);
  guest_write8(kWord + 11, 0);  // a byte store covers its word
  EXPECT_EQ(cb->resv_addr, kResvCancelled);
}

TEST_F(Resv, armed_write_watch_window_sends_runtime_stores_down_the_full_sequence) {
  testing::internal::CaptureStderr();
  guest_write32(kWord, 1);  // unarmed: nothing
  vm_wwatch_lo = kWord;
  vm_wwatch_hi = kWord + 4;
  guest_write32(kWord, 0x1234);
  guest_write32(kWord + 4, 1);  // upper bound exclusive
  vm_wwatch_lo = 0;
  vm_wwatch_hi = 0;
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("0x10100040 <- 0x1234"), std::string::npos) << err;
  EXPECT_EQ(err.find("0x10100044"), std::string::npos) << err;
  EXPECT_EQ(err.find("<- 0x1 "), std::string::npos) << err;
}

TEST_F(Resv, a_line_watch_is_called_for_stores_to_its_line_until_removed) {
  int calls = 0;
  resv_watch w{};
  guest_store_lock();
  resv_watch_add(&w, kWord + 5, [](void* d) { ++*static_cast<int*>(d); }, &calls);
  guest_store_unlock();
  EXPECT_EQ(w.line, kWord & ~127u);
  guest_write32(kWord, 1);
  guest_write32(kWord + 128, 1);
  EXPECT_EQ(calls, 1);
  guest_store_lock();
  resv_watch_remove(&w);
  guest_store_unlock();
  guest_write32(kWord, 2);
  EXPECT_EQ(calls, 1);
}

TEST_F(Resv, a_watch_added_twice_is_listed_once) {
  int calls = 0;
  resv_watch w{};
  guest_store_lock();
  resv_watch_add(&w, kWord, [](void* d) { ++*static_cast<int*>(d); }, &calls);
  resv_watch_add(&w, kWord, [](void* d) { ++*static_cast<int*>(d); }, &calls);
  guest_store_unlock();
  guest_write32(kWord, 1);  // a loop in the list never returns here
  EXPECT_EQ(calls, 1);
  guest_store_lock();
  resv_watch_remove(&w);
  guest_store_unlock();
  guest_write32(kWord, 2);
  EXPECT_EQ(calls, 1);
}

TEST_F(Resv, a_watch_that_removes_itself_in_its_callback_leaves_the_others_called) {
  struct one_shot {
    resv_watch w{};
    int* calls;
  };
  int first_calls = 0, second_calls = 0;
  auto* first = new one_shot{{}, &first_calls};  // released by its own callback
  one_shot second{{}, &second_calls};
  auto count = [](void* d) { ++*static_cast<one_shot*>(d)->calls; };
  auto count_and_leave = [](void* d) {
    auto* self = static_cast<one_shot*>(d);
    ++*self->calls;
    resv_watch_remove(&self->w);
    delete self;
  };
  guest_store_lock();
  resv_watch_add(&second.w, kWord, count, &second);
  resv_watch_add(&first->w, kWord, count_and_leave, first);  // newest first: walked first
  guest_store_unlock();
  guest_write32(kWord, 1);
  guest_write32(kWord, 2);
  EXPECT_EQ(first_calls, 1);
  EXPECT_EQ(second_calls, 2) << "the walk goes on past the removed record";
  guest_store_lock();
  resv_watch_remove(&second.w);
  guest_store_unlock();
}

TEST_F(Resv, holders_in_a_released_range_are_dropped_and_reported) {
  struct spu_image {
    char before[64];
    fake_spu spu;
  };
  auto img = std::make_unique<spu_image>();
  fake_spu outside;
  img->spu.getllar(kWord);
  outside.getllar(kWord);
  testing::internal::CaptureStderr();
  resv_holders_drop_range(img.get(), img.get() + 1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[spu-coh] leaked ctx"), std::string::npos);
  EXPECT_NE(err.find("(img=7) dropped at thread exit"), std::string::npos);
  EXPECT_EQ(img->spu.h.holder_flag, 0);
  EXPECT_EQ(outside.h.holder_flag, 1);
  guest_write32(kWord, 1);
  EXPECT_TRUE(outside.lost());
  EXPECT_FALSE(img->spu.lost()) << "a dropped holder is no longer told";
}

// The first store of a whole-range copy into uncommitted guest pages faults; the
// fault hook holds the copying thread there while another thread lets an SPU
// reserve a line of the range, before any byte of the range is written.
struct mid_copy {
  static inline std::atomic<fake_spu*> spu{nullptr};
  static inline uint32_t line = 0;
  static inline uintptr_t lo = 0, hi = 0;
  static inline std::atomic<int> stage{0};  // 1: faulted, 2: reserved, 3: copy ended unfaulted
  static host_fault_answer on_fault(host_fault* f) {
    auto a = reinterpret_cast<uintptr_t>(f->addr);
    if (a >= lo && a < hi && spu.load() && stage.load() == 0) {
      stage.store(1);
      while (stage.load() != 2) {
      }
    }
    return HOST_FAULT_CONTINUE;
  }
  static void reserve_when_faulted() {
    int st;
    while ((st = stage.load()) != 1)
      if (st == 3) return;
      else std::this_thread::yield();
    fake_spu* s = spu.exchange(nullptr);
    guest_store_lock();
    resv_holder_register(&s->h, line);
    guest_store_unlock();
    resv_holder_set(&s->h, line);
    stage.store(2);
  }
};

TEST_F(Resv, a_line_first_reserved_during_a_whole_range_copy_is_broken_by_the_copy) {
  ASSERT_EQ(resv_line_bitmap, nullptr);
  const uint32_t dst = 0x30000000;  // never touched before in this process
  std::vector<uint8_t> src(1 << 20, 0x5A);
  host_fault_handler_add(mid_copy::on_fault, true);
  for (bool fill : {false, true}) {
    fake_spu spu;
    uint32_t at = dst + (fill ? 2u << 20 : 0);
    mid_copy::line = at + 0x80000;
    mid_copy::lo = reinterpret_cast<uintptr_t>(guest_host_ptr(at));
    mid_copy::hi = mid_copy::lo + src.size();
    mid_copy::stage = 0;
    mid_copy::spu = &spu;
    std::thread spu_thread(mid_copy::reserve_when_faulted);
    bool ok = fill ? guest_fill(at, 0x5A, src.size()) : guest_write_bytes(at, src.data(), src.size());
    int zero = 0;
    mid_copy::stage.compare_exchange_strong(zero, 3);
    spu_thread.join();
    ASSERT_TRUE(ok);
    ASSERT_EQ(mid_copy::stage.load(), 2) << "the copy did not fault";
    EXPECT_TRUE(spu.lost()) << (fill ? "fill" : "write_bytes");
    EXPECT_EQ(guest_read8(mid_copy::line), 0x5A);
    resv_holder_unregister(&spu.h);
    // The next run starts with no line marked again.
    __atomic_store_n(&resv_line_bitmap, nullptr, __ATOMIC_RELEASE);
  }
}

TEST_F(Resv, holder_set_answers_zero_until_registered_and_for_unmarked_lines) {
  fake_spu spu;
  EXPECT_EQ(resv_holder_set(&spu.h, kWord), 0);
  spu.getllar(kWord);
  EXPECT_EQ(resv_holder_set(&spu.h, kWord + 4), 1);
  EXPECT_EQ(resv_holder_set(&spu.h, kWord + 0x1000), 0) << "a new line needs registering";
  resv_holder_unregister(&spu.h);
  EXPECT_EQ(spu.h.holder_flag, 0);
  EXPECT_EQ(resv_holder_set(&spu.h, kWord), 0);
  resv_holder_unregister(nullptr);
}

TEST_F(Resv, registry_slots_freed_by_finished_threads_protect_later_threads) {
  std::vector<std::unique_ptr<guest_thread_ctx>> alive;
  for (int i = 0; i < 128; i++) alive.push_back(std::make_unique<guest_thread_ctx>(i + 1));
  EXPECT_EQ(ppu_resv_registered_count(), 128);
  // 300 more threads come and go while 127 stay.
  alive.erase(alive.begin() + 5);
  for (int i = 0; i < 300; i++) guest_thread_ctx passing(1000 + i);
  guest_thread_ctx late(2000);  // thread number 429
  EXPECT_EQ(ppu_resv_registered_count(), 128);
  ppu_context* c = late.use();
  uint32_t v = uint32_t(ppu_lwarx(c, kWord));
  ppu_context* other = alive[0]->use();
  increment(other, kWord);
  EXPECT_EQ(c->resv_addr, kResvCancelled);
  c = late.use();
  ppu_stwcx_cr(c, kWord, v);  // same value as reserved: only the cancel stops it
  EXPECT_EQ(c->cr & kEq, 0u);
}

TEST_F(Resv, unregistered_contexts_are_never_touched_again) {
  std::atomic<bool> stop{false};
  std::thread hammer([&] {
    guest_thread_ctx g(1);
    ppu_context* c = g.use();
    while (!stop) increment(c, kWord);
    ppu_tb.current = nullptr;
  });
  for (int i = 0; i < 2000; i++) {
    auto* ctx = new ppu_context{};
    ppu_resv_register(ctx);
    __atomic_store_n(&ctx->resv_addr, uint64_t(kWord), __ATOMIC_RELAXED);
    ppu_resv_unregister(ctx);
    // A canceller still holding the pointer would write here.
    ctx->resv_addr = kWord;
    std::this_thread::yield();
    ASSERT_EQ(ctx->resv_addr, kWord);
    delete ctx;
  }
  stop = true;
  hammer.join();
}

TEST_F(Resv, resv_off_makes_stwcx_a_plain_compare_and_swap) {
  setenv("PPU_RESV_OFF", "1", 1);
  env_cache_reset();
  guest_write32(kWord, 4);
  EXPECT_EQ(ppu_stwcx(kWord, 4, 5), 1);
  EXPECT_EQ(ppu_stwcx(kWord, 4, 6), 0);
  EXPECT_EQ(guest_read32(kWord), 5u);
}

TEST_F(Resv, diagnostics_name_unregistered_store_conditionals_and_dump_registered_threads) {
  setenv("RESV_DIAG", "1", 1);
  setenv("BCTRL_RING", "1", 1);
  env_cache_reset();
  ppu_context stray{};
  stray.tid = 77;
  ppu_tb.current = &stray;
  testing::internal::CaptureStderr();
  ppu_lwarx(&stray, kWord);
  ppu_stwcx_cr(&stray, kWord, 1);
  guest_thread_ctx a(3);
  a.ctx->lr = 0x12345678;
  for (uint32_t k = 0; k < 600; k++) ppu_bctrl_ring_push(3, 0x10000 + k);
  ppu_watchdog_dump();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[RESV-UNREG] stwcx/stdcx by UNREGISTERED ctx="), std::string::npos) << err;
  EXPECT_NE(err.find("tid=77"), std::string::npos);
  EXPECT_NE(err.find("[WATCHDOG]   guest-tid 3   lr=0x12345678"), std::string::npos) << err;
  EXPECT_NE(err.find("[BCTRL:watchdog] tid=3 last 512 indirect targets: 00010058"), std::string::npos) << err;
  EXPECT_NE(err.find(" 00010257\n"), std::string::npos);
}

TEST_F(Resv, cas_traces_name_the_watched_line_and_the_most_failing_addresses) {
  setenv("PPU_CASWATCH", "0x10100000", 1);
  setenv("PPU_CAS_FAIL", "1", 1);
  env_cache_reset();
  guest_thread_ctx a(4);
  ppu_context* c = a.use();
  c->lr = 0x8000;
  testing::internal::CaptureStderr();
  for (int i = 0; i < 210; i++) increment(c, kWord);
  guest_write32(kWord + 128, 1);
  ppu_tb.current = nullptr;  // straight to the compare-and-swap, which fails on the value
  for (int i = 0; i < 200000; i++) ASSERT_EQ(ppu_stwcx(i % 4 ? kWord + 128 : kWord + 132, 0xDEAD, 1), 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[caswatch] 0x10100040 00000000 -> 00000001 lr=0x00008000 tid=4\n"), std::string::npos);
  size_t n = 0;
  for (size_t p = err.find("[caswatch]"); p != std::string::npos; p = err.find("[caswatch]", p + 1)) n++;
  EXPECT_EQ(n, 200u);
  size_t head = err.find("[cas-fail] 200000 failed store-conditionals; top EAs:\n");
  ASSERT_NE(head, std::string::npos) << err.substr(err.size() > 500 ? err.size() - 500 : 0);
  EXPECT_LT(err.find("0x101000C0", head), err.find("0x101000C4", head)) << "most frequent first";
}

TEST_F(Resv, coherence_statistics_count_marked_line_writes_without_changing_them) {
  setenv("SPU_COH_STATS", "1", 1);
  env_cache_reset();
  std::vector<std::unique_ptr<fake_spu>> spus;
  for (uint32_t page = 0; page < 300; page++) {  // more pages than the table holds
    spus.push_back(std::make_unique<fake_spu>());
    spus.back()->getllar(0x20000000 + (page << 16));
  }
  for (uint32_t page = 0; page < 300; page++) guest_write32(0x20000000 + (page << 16) + 4, page);
  for (uint32_t page = 0; page < 300; page++) {
    EXPECT_TRUE(spus[page]->lost()) << page;
    EXPECT_EQ(guest_read32(0x20000000 + (page << 16) + 4), page);
  }
}


// Threads that store conditionally inside the armed write-watch window read the
// hook's switch while it settles (set back to unsettled again and again here, so
// that the first reads always meet the settling store).
TEST_F(Resv, store_conditionals_in_the_watch_window_read_the_hook_switch_while_it_settles) {
  vm_wwatch_lo = kWord;
  vm_wwatch_hi = kWord + 0x1000;
  std::atomic<int> ready{0}, running{4};
  std::vector<std::thread> ts;
  for (uint32_t t = 0; t < 4; t++)
    ts.emplace_back([t, &ready, &running] {
      const uint32_t ea = kWord + t * 0x100;  // a stripe and a line each
      guest_thread_ctx g(10 + t);
      ppu_context* c = g.use();
      ready++;
      while (ready.load() < 4) std::this_thread::yield();
      for (int i = 0; i < 20000; i++) increment(c, ea);
      ppu_tb.current = nullptr;
      running--;
    });
  while (running.load()) {
    __atomic_store_n(&vm_write_hook_flag, -1, __ATOMIC_RELAXED);
    std::this_thread::yield();
  }
  for (auto& t : ts) t.join();
  for (uint32_t t = 0; t < 4; t++) EXPECT_EQ(guest_read32(kWord + t * 0x100), 20000u);
  guest_thread_ctx g(20);
  increment(g.use(), kWord);
  vm_wwatch_lo = 0;
  vm_wwatch_hi = 0;
  EXPECT_EQ(__atomic_load_n(&vm_write_hook_flag, __ATOMIC_RELAXED), 0) << "no write-watch switch is set";
}

// An SPU atomic increment as the MFC does one: GETLLAR copies the line, PUTLLC
// writes the changed copy back while the reservation is still valid. The copy is
// compared as well, so a store that changed the line without breaking the
// reservation is counted instead of being lost.
struct stress_spu : fake_spu {
  uint32_t copy[32];
  long missed_breaks = 0, unreported_breaks = 0, breaks = 0;
  static uint32_t* word(uint32_t ea) { return reinterpret_cast<uint32_t*>(guest_host_ptr(ea)); }
  void increment(uint32_t line, uint32_t offset) {
    for (;;) {
      getllar(line);
      guest_store_lock();
      for (uint32_t k = 0; k < 32; k++) copy[k] = __atomic_load_n(word(line + 4 * k), __ATOMIC_RELAXED);
      guest_store_unlock();
      copy[offset / 4] = __builtin_bswap32(__builtin_bswap32(copy[offset / 4]) + 1);
      guest_store_lock();
      bool ok = __atomic_load_n(&h.resv_valid, __ATOMIC_ACQUIRE) != 0;
      if (ok) {
        for (uint32_t k = 0; k < 32; k++)
          if (k != offset / 4 && __atomic_load_n(word(line + 4 * k), __ATOMIC_RELAXED) != copy[k]) ok = false;
        if (__builtin_bswap32(__atomic_load_n(word(line + offset), __ATOMIC_RELAXED)) + 1 !=
            __builtin_bswap32(copy[offset / 4]))
          ok = false;
        if (!ok) missed_breaks++;
      } else {
        breaks++;
        if (!(__atomic_load_n(&events, __ATOMIC_RELAXED) & kSpuEventLostReservation)) unreported_breaks++;
      }
      if (ok) {
        for (uint32_t k = 0; k < 32; k++) __atomic_store_n(word(line + 4 * k), copy[k], __ATOMIC_RELAXED);
        resv_notify_spu_write(line, &h);
      }
      __atomic_fetch_and(&events, ~kSpuEventLostReservation, __ATOMIC_RELAXED);
      guest_store_unlock();
      if (ok) return;
    }
  }
};

// PPU store-conditionals, SPU conditional puts and runtime stores on the same
// reserved lines at once: every increment of either side is kept, every store
// that changes a line breaks the SPU reservations of that line and says so.
TEST_F(Resv, ppu_spu_and_runtime_writers_of_shared_reserved_lines_lose_nothing) {
  constexpr uint32_t kBase = 0x10400000, kLines = 4;
  constexpr uint32_t kPpuOff = 0, kSpuOff = 0x40, kRtOff = 0x7C;
  constexpr int kPpuThreads = 4, kPpuPer = 20000, kSpuThreads = 3, kSpuPer = 6000;
  guest_store_lock();
  for (uint32_t l = 0; l < kLines; l++) resv_holder_register(nullptr, kBase + l * 128);
  guest_store_unlock();
  std::vector<std::unique_ptr<stress_spu>> spus;
  for (int s = 0; s < kSpuThreads; s++) spus.push_back(std::make_unique<stress_spu>());
  std::atomic<int> ready{0}, spus_running{kSpuThreads};
  const int everyone = kPpuThreads + kSpuThreads + 1;
  auto start_together = [&] {
    ready++;
    while (ready.load() < everyone) std::this_thread::yield();
  };
  std::vector<std::thread> ts;
  for (int t = 0; t < kPpuThreads; t++)
    ts.emplace_back([&, t] {
      guest_thread_ctx g(200 + t);
      ppu_context* c = g.use();
      start_together();
      for (int i = 0; i < kPpuPer; i++) increment(c, kBase + uint32_t(i + t) % kLines * 128 + kPpuOff);
      ppu_tb.current = nullptr;
    });
  // The SPUs go on past their share until some writer has broken a reservation: a
  // loaded machine may run each thread alone for a while.
  std::atomic<bool> met{false};
  std::vector<std::array<uint32_t, kLines>> spu_done(kSpuThreads);
  for (int s = 0; s < kSpuThreads; s++)
    ts.emplace_back([&, s] {
      start_together();
      spu_done[s].fill(0);
      for (int i = 0; i < kSpuPer || (!met.load() && i < 100 * kSpuPer); i++) {
        const uint32_t l = uint32_t(i + s) % kLines;
        spus[s]->increment(kBase + l * 128, kSpuOff);
        spu_done[s][l]++;
        if (spus[s]->breaks) met = true;
      }
      spus_running--;
    });
  uint32_t rt_stores = 0;
  ts.emplace_back([&] {  // a runtime module's stores, on a thread without a guest context, while the SPUs run
    start_together();
    for (uint32_t i = 0; spus_running.load() || i < 1000; i++, rt_stores++)
      guest_write32(kBase + i % kLines * 128 + kRtOff, i / kLines + 1);
  });
  for (auto& t : ts) t.join();
  for (uint32_t l = 0; l < kLines; l++) {
    EXPECT_EQ(guest_read32(kBase + l * 128 + kPpuOff), uint32_t(kPpuThreads * kPpuPer / kLines)) << l;
    uint32_t spu_want = 0;
    for (auto& d : spu_done) spu_want += d[l];
    EXPECT_EQ(guest_read32(kBase + l * 128 + kSpuOff), spu_want) << l;
    if (l < rt_stores) {
      EXPECT_EQ(guest_read32(kBase + l * 128 + kRtOff), (rt_stores - 1 - l) / kLines + 1) << l;
    }
  }
  long breaks = 0;
  for (auto& s : spus) {
    EXPECT_EQ(s->missed_breaks, 0);
    EXPECT_EQ(s->unreported_breaks, 0);
    breaks += s->breaks;
  }
  EXPECT_GT(breaks, 0) << "the writers never met";
}

// Threads come and go (registering and unregistering their contexts, whose
// memory is released at once) while long-lived threads store conditionally to
// the same words; the slots of the finished threads are taken again.
TEST_F(Resv, registry_churn_during_store_conditionals_keeps_every_increment) {
  constexpr uint32_t kWords[2] = {kWord, kWord + 0x80};
  constexpr int kSteady = 4, kSteadyPer = 30000, kChurners = 4, kRounds = 400, kChurnPer = 20;
  fake_spu spu;
  spu.getllar(kWords[1]);  // one of the words lies on a reserved line
  const int before = ppu_resv_registered_count();
  std::vector<std::thread> ts;
  for (int t = 0; t < kSteady; t++)
    ts.emplace_back([=] {
      guest_thread_ctx g(300 + t);
      ppu_context* c = g.use();
      for (int i = 0; i < kSteadyPer; i++) increment(c, kWords[i & 1]);
      ppu_tb.current = nullptr;
    });
  for (int t = 0; t < kChurners; t++)
    ts.emplace_back([=] {
      for (int r = 0; r < kRounds; r++) {
        guest_thread_ctx g(1000 + t * kRounds + r);
        ppu_context* c = g.use();
        for (int i = 0; i < kChurnPer; i++) increment(c, kWords[(i + r) & 1]);
        ppu_lwarx(c, kWords[r & 1]);  // left reserved for the others to cancel after it is gone
        ppu_tb.current = nullptr;
      }
    });
  for (auto& t : ts) t.join();
  const uint32_t total = kSteady * kSteadyPer + kChurners * kRounds * kChurnPer;
  EXPECT_EQ(guest_read32(kWords[0]) + guest_read32(kWords[1]), total);
  EXPECT_EQ(guest_read32(kWords[0]), total / 2);
  EXPECT_EQ(ppu_resv_registered_count(), before) << "every finished thread gave its slot back";
  EXPECT_TRUE(spu.lost());
}


// ---- stress of the store-conditional: each runs as the real thing and against a
// deliberately broken variant, which it must catch ----

// Runs body(stop) on n threads with registered contexts until stop() says so.
template <typename Body>
void run_guest_threads(int n, uint64_t tid0, Body body) {
  std::vector<std::thread> ts;
  for (int t = 0; t < n; t++)
    ts.emplace_back([=] {
      guest_thread_ctx g(tid0 + t);
      body(g.use(), t);
      ppu_tb.current = nullptr;
    });
  for (auto& t : ts) t.join();
}

using stress_clock = std::chrono::steady_clock;
struct stress_deadline {
  stress_clock::time_point end;
  explicit stress_deadline(int ms) : end(stress_clock::now() + std::chrono::milliseconds(ms)) {}
  bool passed() const { return stress_clock::now() >= end; }
};

// A guest's lock-free stack, popped and pushed with lwarx/stwcx. on its head. Nodes
// are recycled at once, the pattern in which a store-conditional that misses a cancel
// succeeds on a head that changed and changed back (and hands one node to two threads).
constexpr uint32_t kStackHead = 0x10700000, kStackNodes = 0x10700400;
constexpr int kStackNodeCount = 32;

uint32_t stack_pop(ppu_context* c) {
  for (;;) {
    uint32_t head = uint32_t(ppu_lwarx(c, kStackHead));
    if (!head) return 0;
    uint32_t next;
    {
      racy_scope r;  // the next word of a node that another thread may have taken
      next = uint32_t(vm_ld32(head));
    }
    ppu_stwcx_cr(c, kStackHead, next);
    if (c->cr & kEq) return head;
  }
}
void stack_push(ppu_context* c, uint32_t node) {
  for (;;) {
    uint32_t head = uint32_t(ppu_lwarx(c, kStackHead));
    {
      racy_scope r;
      vm_st32(node, head);
    }
    ppu_stwcx_cr(c, kStackHead, node);
    if (c->cr & kEq) return;
  }
}

struct stack_result {
  int double_takes = 0;  // a node popped while another thread held it
  int nodes_left = 0;    // distinct nodes on the stack at the end
  bool well_formed = true;
  long ops = 0;
};

// Four threads pop and push back until the deadline, or until a fault is seen when
// stop_on_fault; a fifth re-opens every stripe to a new first user meanwhile, so that
// biasing and revocation keep happening under the store-conditionals.
stack_result run_recycled_stack(int ms, bool stop_on_fault) {
  guest_write32(kStackHead, 0);
  for (int i = kStackNodeCount - 1; i >= 0; i--) {
    uint32_t node = kStackNodes + uint32_t(i) * 16;
    guest_write32(node, guest_read32(kStackHead));
    guest_write32(kStackHead, node);
  }
  std::array<std::atomic<int>, kStackNodeCount> held{};
  std::atomic<int> double_takes{0};
  std::atomic<long> ops{0};
  std::atomic<bool> stop{false};
  stress_deadline dl(ms);
  std::thread reopener([&] {
    while (!stop.load()) {
      ppu_resv_stripes_reopen();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  run_guest_threads(4, 700, [&](ppu_context* c, int) {
    long n = 0;
    while (!stop.load(std::memory_order_relaxed)) {
      uint32_t node = stack_pop(c);
      if (node) {
        int k = int((node - kStackNodes) / 16);
        if (held[k].exchange(1)) double_takes++;
        else held[k].store(0);
        stack_push(c, node);
      }
      if ((++n & 255) == 0 && (dl.passed() || (stop_on_fault && double_takes.load()))) stop = true;
    }
    ops += n;
  });
  stop = true;
  reopener.join();
  stack_result r;
  r.double_takes = double_takes.load();
  r.ops = ops.load();
  std::array<bool, kStackNodeCount> seen{};
  for (uint32_t node = guest_read32(kStackHead); node && r.well_formed; node = guest_read32(node)) {
    uint32_t k = (node - kStackNodes) / 16;
    if (node < kStackNodes || k >= uint32_t(kStackNodeCount) || (node & 15) || seen[k]) r.well_formed = false;
    else seen[k] = true, r.nodes_left++;
  }
  return r;
}

class ResvStress : public Resv {
 protected:
  void TearDown() override {
    ppu_resv_set_fault(0);
    Resv::TearDown();
  }
};

TEST_F(ResvStress, a_recycled_lock_free_stack_keeps_every_node_while_stripes_are_revoked) {
  const uint64_t revocations = ppu_resv_stripes_reopen();
  stack_result r = run_recycled_stack(600, false);
  EXPECT_EQ(r.double_takes, 0);
  EXPECT_TRUE(r.well_formed);
  EXPECT_EQ(r.nodes_left, kStackNodeCount);
  EXPECT_GT(r.ops, 1000);
  if (host_process_barrier()) {  // stripes are biased only where the host has the barrier
    EXPECT_GT(ppu_resv_stripes_reopen(), revocations) << "the owners' biases were revoked under the run";
  }
}

TEST_F(ResvStress, the_recycled_stack_catches_a_store_conditional_without_its_stripe) {
  ppu_resv_set_fault(kResvFaultNoStripe);
  stack_result r = run_recycled_stack(10000, true);
  EXPECT_TRUE(r.double_takes > 0 || !r.well_formed || r.nodes_left != kStackNodeCount);
}

// One thread stores plain words (its count in the high half) while two others
// increment the low half with lwarx/stwcx.: a store-conditional may only succeed on
// the word it reserved, so the plain thread always reads back the high half it wrote.
int run_plain_store_race(int ms, bool stop_on_fault) {
  constexpr uint32_t kRaced = 0x10700800;
  guest_write32(kRaced, 0);
  std::atomic<bool> stop{false};
  std::atomic<int> lost{0};
  std::atomic<long> increments{0};
  stress_deadline dl(ms);
  run_guest_threads(3, 720, [&](ppu_context* c, int t) {
    if (t == 0) {
      for (uint32_t k = 1; !stop.load(); k = (k % 0xFFFF) + 1) {
        uint32_t w;
        {
          racy_scope r;
          w = uint32_t(vm_ld32(kRaced));
          vm_st32(kRaced, k << 16);
        }
        uint32_t want = k == 1 ? 0xFFFF : k - 1;
        if ((w >> 16) != want && !(k == 1 && w >> 16 == 0)) lost++;
        if ((k & 63) == 0 && (dl.passed() || (stop_on_fault && lost.load()))) stop = true;
      }
      return;
    }
    while (!stop.load(std::memory_order_relaxed)) {
      uint32_t v = uint32_t(ppu_lwarx(c, kRaced));
      ppu_stwcx_cr(c, kRaced, (v & 0xFFFF0000u) | ((v + 1) & 0xFFFFu));
      if (c->cr & kEq) increments++;
    }
  });
  EXPECT_GT(increments.load(), 0);
  return lost.load();
}

TEST_F(ResvStress, plain_stores_racing_store_conditionals_are_never_overwritten) {
  EXPECT_EQ(run_plain_store_race(500, false), 0);
}

TEST_F(ResvStress, the_plain_store_race_catches_a_store_conditional_that_stores_plainly) {
  ppu_resv_set_fault(kResvFaultPlainStore);
  EXPECT_GT(run_plain_store_race(10000, true), 0);
}

// The exclusion of one word's store-conditionals: two threads flip a word between two
// values with lwarx/stwcx. while a third reserves it, waits until it has seen the word
// change and change back, and tries its store-conditional, which must fail: the
// flippers' stores cancelled the reservation. Re-opened stripes move the flippers
// between the bias and the shared word throughout.
int run_change_and_change_back(int rounds) {
  constexpr uint32_t kFlip = 0x10700C00, kA = 0xA, kB = 0xB;
  guest_write32(kFlip, kA);
  std::atomic<bool> stop{false};
  std::atomic<int> wrong_successes{0};
  run_guest_threads(3, 740, [&](ppu_context* c, int t) {
    if (t > 0) {
      for (long n = 0; !stop.load(std::memory_order_relaxed); n++) {
        uint32_t v = uint32_t(ppu_lwarx(c, kFlip));
        ppu_stwcx_cr(c, kFlip, v == kA ? kB : kA);
        if ((n & 1023) == 0 && t == 1) ppu_resv_stripes_reopen();
      }
      return;
    }
    for (int r = 0; r < rounds; r++) {
      uint32_t v;
      do v = uint32_t(ppu_lwarx(c, kFlip));
      while (v != kA);
      auto seen = [&](uint32_t want) {
        while (__builtin_bswap32(__atomic_load_n(reinterpret_cast<uint32_t*>(vm_base + kFlip), __ATOMIC_ACQUIRE)) != want)
          std::this_thread::yield();
      };
      seen(kB);
      seen(kA);
      ppu_stwcx_cr(c, kFlip, kA);
      if (c->cr & kEq) wrong_successes++;
    }
    stop = true;
  });
  return wrong_successes.load();
}

TEST_F(ResvStress, a_store_conditional_fails_once_its_word_changed_and_changed_back) {
  EXPECT_EQ(run_change_and_change_back(300), 0);
}

TEST_F(ResvStress, the_change_and_change_back_check_catches_a_store_conditional_that_cancels_nothing) {
  ppu_resv_set_fault(kResvFaultNoCancel);
  EXPECT_GT(run_change_and_change_back(50), 0);
}

}  // namespace
