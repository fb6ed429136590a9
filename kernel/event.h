// LV2 event queues, ports and flags: the seventeen system calls, and the host
// interface through which runtime producers (SPU, graphics, audio, timers) meet
// guest threads.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/syscall.h"

struct lv2_event {
  uint64_t source, data1, data2, data3;
};

constexpr uint32_t kEventQueueSlots = 128;
constexpr uint32_t kEventPortSlots = 256;
constexpr uint32_t kEventFlagSlots = 256;
constexpr int32_t kEventQueueMaxDepth = 127;

// Creates a queue for a runtime producer (no attribute, nothing written to the
// guest); answers its id, or 0 when the table is full.
uint32_t lv2_event_queue_create_direct(uint64_t key, int32_t size);
// 0, or 0xFFFFFFFF when the id is not 1-128, the queue is not in use or its ring
// is full (the event is lost then).
uint32_t lv2_event_queue_send(uint32_t queue_id, uint64_t source, uint64_t d1, uint64_t d2, uint64_t d3);
// A queue's record. A producer that holds one pushes into it without the id lookup.
struct lv2_event_queue;
// The record of a queue in use, kept alive while the caller holds it; null for a bad id.
std::shared_ptr<lv2_event_queue> lv2_event_queue_record(uint32_t queue_id);
// The ring discipline every producer follows, cancelled or not: 0, or 0xFFFFFFFF when
// the ring is full (the event is lost) or the queue was destroyed.
uint32_t lv2_event_queue_push(lv2_event_queue& q, const lv2_event& ev);
// Receivers asleep on the queue (0 for a bad id); diagnostics and tests.
int32_t lv2_event_queue_sleepers(uint32_t queue_id);
// True while the id names a queue in use.
bool lv2_event_queue_exists(uint32_t queue_id);
// The lowest in-use queue with this key; 0 for key 0 or no match.
uint32_t lv2_event_queue_find(uint64_t key);
// A producer that goes away cancels its queue (sleeping receivers wake with the
// cancel answer); when it attaches again it un-cancels it. Bad ids are ignored.
void lv2_event_queue_cancel(uint32_t queue_id);
void lv2_event_queue_uncancel(uint32_t queue_id);
// Threads asleep in a wait on the flag (0 for a bad id); diagnostics and tests.
int32_t lv2_event_flag_sleepers(uint32_t flag_id);
// Every flag in use becomes all ones and all its waiters wake.
void lv2_event_flag_wake_all();

// The low words of the latest send on a connected port, pending while the SPU
// re-run hook runs for it; the SPU interpreter reads and clears it.
struct lv2_port_send_record {
  uint32_t pending, data1, data2, data3;
};
extern lv2_port_send_record lv2_port_send_event;

// SPU runtime hooks; null until the SPU runtime installs them, and a null hook
// means "not handled".
// Re-runs an SPU thread bound to the queue for an event; 1 when it ran one.
extern int (*g_spu_rerun_for_event)(uint32_t queue_id, uint64_t work);
// The latest SPU thread argument block (0 when none has been recorded).
extern uint32_t (*g_spu_last_args_ea)();
// The extent of an SPU ELF image in guest memory, at most max bytes; 0 when none.
extern size_t (*g_spu_elf_extent)(uint32_t ea, size_t max);
// Runs an SPU program asynchronously with an argument block.
extern void (*g_spu_dispatch_async)(uint32_t image_ea, size_t size, uint32_t args_ea);

// System-call handlers (slots 128-139 and 82-118).
uint64_t sys_event_queue_create(ppu_context* ctx);        // 128
uint64_t sys_event_queue_destroy(ppu_context* ctx);       // 129
uint64_t sys_event_queue_receive(ppu_context* ctx);       // 130
uint64_t sys_event_queue_tryreceive(ppu_context* ctx);    // 131
uint64_t sys_event_queue_drain(ppu_context* ctx);         // 133
uint64_t sys_event_port_create(ppu_context* ctx);         // 134
uint64_t sys_event_port_destroy(ppu_context* ctx);        // 135
uint64_t sys_event_port_connect_local(ppu_context* ctx);  // 136
uint64_t sys_event_port_disconnect(ppu_context* ctx);     // 137
uint64_t sys_event_port_send(ppu_context* ctx);           // 138
uint64_t sys_event_flag_create(ppu_context* ctx);         // 82
uint64_t sys_event_flag_destroy(ppu_context* ctx);        // 83
uint64_t sys_event_flag_wait(ppu_context* ctx);           // 85
uint64_t sys_event_flag_trywait(ppu_context* ctx);        // 86
uint64_t sys_event_flag_set(ppu_context* ctx);            // 87, also called by SPU code
uint64_t sys_event_flag_clear(ppu_context* ctx);          // 118
uint64_t sys_event_flag_get(ppu_context* ctx);            // 139
