// The register record of a guest PPU thread and the per-host-thread block.
// Generated code addresses both at fixed offsets; runtime modules read them too.
#pragma once
#include <cstddef>
#include <cstdint>

struct ppu_context;
// Every recompiled guest function has this form.
using ppu_fn = void (*)(ppu_context*);

struct alignas(16) ppu_context {
  uint64_t gpr[32];        // 0x000
  double fpr[32];          // 0x100
  uint8_t vr[32][16];      // 0x200, guest byte order
  uint32_t cr;             // 0x400, CR0 in the top nibble
  uint32_t pad_404;
  uint64_t lr;             // 0x408
  uint64_t ctr;            // 0x410, low word = indirect-call target
  uint32_t xer;            // 0x418: SO bit 31, OV bit 30, CA bit 29
  uint32_t fpscr;          // 0x41C
  uint32_t vscr;           // 0x420
  uint32_t pad_424;
  uint64_t entry;          // 0x428: entry OPD (0 for the main thread), printed as "cia"
  uint64_t tid;            // 0x430
  uint64_t resv_addr;      // 0x438: 0 after stcx., kResvCancelled when another store broke it
  uint64_t resv_value;     // 0x440
  uint64_t label_pc;       // 0x448, runtime only: host return address of the last firmware or system call
};

constexpr uint64_t kResvCancelled = 0x100000000ull;

static_assert(offsetof(ppu_context, gpr) == 0x000);
static_assert(offsetof(ppu_context, fpr) == 0x100);
static_assert(offsetof(ppu_context, vr) == 0x200);
static_assert(offsetof(ppu_context, cr) == 0x400);
static_assert(offsetof(ppu_context, lr) == 0x408);
static_assert(offsetof(ppu_context, ctr) == 0x410);
static_assert(offsetof(ppu_context, xer) == 0x418);
static_assert(offsetof(ppu_context, fpscr) == 0x41C);
static_assert(offsetof(ppu_context, vscr) == 0x420);
static_assert(offsetof(ppu_context, entry) == 0x428);
static_assert(offsetof(ppu_context, tid) == 0x430);
static_assert(offsetof(ppu_context, resv_addr) == 0x438);
static_assert(offsetof(ppu_context, resv_value) == 0x440);
static_assert(sizeof(ppu_context) == 0x450);

struct ppu_spin_detector {
  uint32_t last_ea;  // 0xFFFFFFFF until the first slow-path load
  uint32_t repeats;
};

struct ppu_fiber;

// One per host thread. Constant-initialised so that generated code reaches it
// with a plain thread-pointer access (no TLS wrapper call).
struct ppu_thread_block {
  ppu_context* current = nullptr;                 // 0x000
  int32_t call_depth = 0;                         // 0x008
  ppu_spin_detector spin[4] = {{0xFFFFFFFFu, 0}, {0xFFFFFFFFu, 0}, {0xFFFFFFFFu, 0}, {0xFFFFFFFFu, 0}};  // 0x00C: 8/16/32/64-bit
  uint32_t pad_2c[3] = {};                        // 0x02C
  ppu_fn tail_call_slot = nullptr;                // 0x038, written by generated code
  int32_t cb_slot = -1;                           // guest callback stack slot (-1: none)
  uint32_t cb_base = 0;
  uint32_t cb_top = 0;                            // 0 until the thread's first guest call
  int32_t guard_reentry = 0;                      // guard-page handler re-entry flag
  int32_t lwcond_gen_seen = -1;                   // last seen lightweight-condition generation
  int32_t exit_armed = 0;                         // thread exit may unwind to the host routine
  ppu_fiber* current_fiber = nullptr;             // the fiber this thread runs now, if any
  uint64_t reserved_runtime[46] = {};             // room for other modules' per-thread fields
  void* spu_next_fn_slot = nullptr;               // 0x1D0, written by generated SPU code
  uint64_t reserved_spu[6] = {};
};

static_assert(offsetof(ppu_thread_block, tail_call_slot) == 0x38);
static_assert(offsetof(ppu_thread_block, spu_next_fn_slot) == 0x1D0);

// The fixed symbol through which generated code reaches its thread's block.
extern constinit thread_local ppu_thread_block ppu_tb;

// Drain the tail-call slot after a call of generated code (the call contract).
inline void ppu_drain_tail(ppu_context* ctx) {
  while (ppu_fn f = ppu_tb.tail_call_slot) {
    ppu_tb.tail_call_slot = nullptr;
    f(ctx);
  }
}

// Call a generated function and drain what it left in the tail-call slot.
inline void ppu_call_drain(ppu_fn f, ppu_context* ctx) {
  f(ctx);
  ppu_drain_tail(ctx);
}
