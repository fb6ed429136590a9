// Test threads that act as guest threads: each runs on a host thread of its own with
// its own zeroed ppu_context (a distinct tid) installed as the thread's current context.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>

#include "core/ppu_context.h"
#include "host/thread.h"

struct tw_guest_thread {
  host_thread* handle = nullptr;
  tw_guest_thread(uint64_t tid, std::function<void(ppu_context*)> body) {
    auto* job = new job_t{tid, std::move(body)};
    handle = host_thread_start(&run, job, 1 << 20, "test guest");
  }
  ~tw_guest_thread() { join(); }
  void join() {
    if (handle) host_thread_join(handle);
    handle = nullptr;
  }

 private:
  struct job_t {
    uint64_t tid;
    std::function<void(ppu_context*)> body;
  };
  static void run(void* arg) {
    std::unique_ptr<job_t> job(static_cast<job_t*>(arg));
    auto ctx = std::make_unique<ppu_context>();
    ctx->tid = job->tid;
    ppu_tb.current = ctx.get();
    job->body(ctx.get());
    ppu_tb.current = nullptr;
  }
};

// The calling host thread acting as a guest thread while the object lives: its own
// zeroed context with a distinct tid, installed as the thread's current context.
struct tw_current_guest {
  ppu_context ctx{};
  explicit tw_current_guest(uint64_t tid) {
    ctx.tid = tid;
    ppu_tb.current = &ctx;
  }
  ~tw_current_guest() { ppu_tb.current = nullptr; }
  tw_current_guest(const tw_current_guest&) = delete;
  tw_current_guest& operator=(const tw_current_guest&) = delete;
};

// A context for the test's own thread.
inline ppu_context* tw_main_context(uint64_t tid) {
  static ppu_context ctx{};
  ctx.tid = tid;
  ppu_tb.current = &ctx;
  return &ctx;
}

// Runs a raw handler with r3..r5 and answers r3.
inline uint64_t tw_raw(void (*fn)(ppu_context*), ppu_context* ctx, uint64_t r3, uint64_t r4 = 0, uint64_t r5 = 0) {
  ctx->gpr[3] = r3;
  ctx->gpr[4] = r4;
  ctx->gpr[5] = r5;
  fn(ctx);
  return ctx->gpr[3];
}
