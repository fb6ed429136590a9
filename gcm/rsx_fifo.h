// The command-buffer drain: reads RSX commands from the get offset towards put,
// decodes each word and hands method writes to their consumers; it runs jumps,
// calls, returns, inline semaphores, flip words and report writes itself.
#pragma once
#include <cstdint>

#include "host/sync.h"

struct FifoWordAt {
  uint32_t io, word;
};

struct FifoDrainState {
  uint32_t fifo_call_return;
  uint32_t back_jumps;
  uint32_t drain_end_flags;  // bit 0 parked on a jump to itself, bit 1 stopped after a flip word
  uint64_t rsx_thread_id;
  uint32_t last_consumed_end;
  uint32_t drained_address;
  uint32_t park_offset, park_put;
  uint64_t park_since_ms;
  bool parked_this_drain;
  bool sema_waiting;
  uint64_t sema_wait_start_ns;
  uint32_t fifo_sema_offset;
  uint32_t acquire_stall_offset, acquire_stall_value;
  uint64_t acquire_stall_since_ms;
  uint32_t circle_count, stuck_count, last_end_offset;
  bool own_ring_seen;
  FifoWordAt recent_words[64];
  FifoWordAt recent_jumps[8];
  uint32_t recent_words_index, recent_jumps_index;
  bool rsx_state_ready;
  uint32_t nomap_last_offset, nomap_reports;
  uint64_t report_timer_ns;
  // Counters and the last drain's reason (diagnostics and tests).
  uint64_t drains, flip_words;
  const char* last_reason;
  uint32_t last_drain_words;  // words the last drain read (headers, data, zeros), at most its budget
  uint32_t last_end_flags;
  uint32_t last_put;  // the put the last drain walked towards (after an own-ring recycle, the ring's begin)
  uint32_t fifo_recycling;  // a guest thread's recycle waits for the drain to take its jump
  uint32_t recycle_stall_reports;
};
extern FifoDrainState fifo_drain;
extern host_shared_lock fifo_lock;
extern host_shared_lock ref_lock;

// Reference fences: SET_REFERENCE values reach the reference register one at a time,
// one per drain end or per 200 us of guest polling.
struct RefQueue {
  uint32_t values[4096];
  uint32_t write, read;  // free-running; slot = counter & 0xFFF
  int64_t last_publish_ticks;
  uint64_t published;
};
extern RefQueue ref_queue;
void fence_queue(uint32_t value, uint32_t io);
void gcm_publish_ref();  // ref_lock held
// The guest read the reference register: non-zero when it kicked the drain.
uint32_t gcm_ref_poll();
void fifo_step_dump(uint32_t io);

// The frame clock's entry: one drain under fifo_lock.
void cellGcm_rsx_process_fifo();
// One drain; the caller holds fifo_lock.
void rsx_fifo_drain();
// One 3D method write (subchannel bits stripped).
void gcm_method(uint32_t method, uint32_t value, bool feed_legacy);
// Moves a lost walker to target and forgets its call slot.
void fifo_resync(const char* reason, uint32_t target);
// The drain's conversions: the guest address of an IO offset (0 when unmapped, past
// 4 GiB, or in an IO page over a stack guard page), and the IO offset of a guest
// address (~0 when its page has no IO mapping).
uint32_t fifo_io_ea(uint64_t io);
uint64_t fifo_ea_io(uint32_t ea);
// Forgets the drain state (a new command buffer, and tests).
void fifo_drain_reset();
