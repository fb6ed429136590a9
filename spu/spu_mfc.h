// SPU channels and the MFC: mailboxes and signals, the decrementer, blocking reads,
// DMA between the local store and guest memory, and the atomic reservation unit.
// Every MFC command finishes inside the channel write that issued it; only a DMA
// list parked at a stall-and-notify element stays open until its acknowledgement.
#pragma once
#include <atomic>
#include <cstdint>

#include "spu/spu_context.h"

constexpr uint32_t kSpuEventTag = 0x1;
constexpr uint32_t kSpuEventStall = 0x2;

// One record per context, made by the first MFC channel access.
struct spu_mfc_engine {
  uint32_t completed;  // bit t: tag t has nothing in flight
  uint32_t occupancy;  // always 0: every command finishes before its write returns
};
spu_mfc_engine* spu_mfc_engine_get(spu_context* ctx);
// The context is going away: drops its engine (bumping the generation that per-thread
// caches compare) and its reservation-holder record.
void spu_ctx_release(spu_context* ctx);
// A thread whose stack held contexts is ending: drops the engines of every context
// that lived in [host_start, host_end).
void spu_mfc_engines_free_range(const void* host_start, const void* host_end);
uint64_t spu_mfc_engine_generation();
void spu_mfc_tag_update(spu_mfc_engine* e, spu_context* ctx, uint32_t channel, uint32_t value);

// Makes channel reads block (SPU workers and raw SPUs set it; never cleared).
extern std::atomic<uint32_t> spu_channel_block_all;
// Wakes every thread blocked in a channel read of ctx (null ignored). Only a futex
// wake: it runs under the coherence lock.
void spu_ctx_wake(spu_context* ctx);
void spu_channel_wait(spu_context* ctx, uint32_t channel);
// The reservation check of channel 0: a line changed behind the protocol raises Lr.
void spu_lost_reservation_check(spu_context* ctx);

void spu_fifo_push(spu_fifo* f, uint32_t value);  // dropped when full
uint32_t spu_fifo_pop(spu_fifo* f);               // the stale front when empty
uint32_t spu_fifo_count(const spu_fifo* f);
uint32_t spu_fifo_front(spu_fifo* f);            // the head word, or the stale front when empty
uint64_t spu_clock_ns();

// Hooks of the thread and raw-SPU layers (null: absent).
// Non-zero when it consumed an outbound interrupt mailbox value.
extern int (*spu_user_event_hook)(spu_context* ctx, uint32_t value);
extern void (*spu_mbox_delivery_hook)(uint32_t group, uint32_t spu, uint32_t one, uint32_t value);
// Calls spu_mbox_delivery_hook for a value of ctx; during the call
// spu_delivering_ctx() names ctx on this thread (null outside a delivery), so that
// a handler chained in front takes only the values of its own contexts.
void spu_mbox_deliver(spu_context* ctx, uint32_t value);
const spu_context* spu_delivering_ctx();
// SPURS: after a successful atomic store, with the written line (installed by SPURS).
extern void (*spurs_line_kick_hook)(uint32_t line);
// Set once image 22 has fetched more than 256 bytes with one GET (an earlier title's
// decoded work); the taskset runner's resume path waits for it.
extern std::atomic<uint32_t> spu_cri_work_decoded;
void spu_task_signal_kick(uint32_t line);

// MFC commands other than the four atomic ones.
void spu_mfc_command(spu_mfc_engine* e, spu_context* ctx, uint32_t command);
// 0 done (or dropped as malformed), 0xFFFFFFFF failed.
uint32_t spu_mfc_dma(spu_context* ctx, uint32_t lsa, uint64_t ea, uint32_t size, uint32_t command);
uint32_t spu_mfc_list_stall(spu_context* ctx, uint32_t list_lsa, uint32_t count, uint32_t dest, uint64_t hi,
                            uint32_t command, uint32_t tag);
void spu_mfc_list_ack(spu_mfc_engine* e, spu_context* ctx, uint32_t tag);
// GETLLAR (0xD0), PUTLLC (0xB4), PUTLLUC (0xB0), PUTQLLUC (0xB8).
void spu_mfc_atomic(spu_context* ctx, uint32_t command);
// The 128-byte guest line SPU_ATOM_EA names, 0 when unset. spu_atom_watch_arm reads
// the switch (at start-up) and raises the divert that sends every PPU store through
// the slow path while the line is watched; spu_atom_ea_switch is the one reader.
extern uint32_t spu_atom_watch_line;
void spu_atom_watch_arm();
uint32_t spu_atom_ea_switch();
void spu_dma_bind_region(spu_context* ctx, uint32_t ea, uint8_t* dest, uint32_t size);
void spu_lock_guard(spu_context* ctx, uint32_t ea, const uint8_t* src, uint32_t size, const char* label);
// True when every byte of [ea, ea+size) can be read and written (committing reserved
// granules on the way): inside the space, no guard page.
bool spu_dma_range_accessible(uint64_t ea, uint32_t size);

// Copies of guest memory that race with other writers by design (the unlocked GET,
// the unmarked PUT lines, the reservation compare); kept out of race reports.
void spu_guest_copy(void* dst, const void* src, uint32_t n);
bool spu_guest_equal(const void* a, const void* b, uint32_t n);
