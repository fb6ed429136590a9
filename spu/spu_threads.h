// LV2 SPU thread groups and threads: the group and thread tables, their system
// calls, the SPU-event and mailbox side of the threads, and the worker and
// interpreter runs of threads without a lifted entry.
//
// One lock (spu_table_lock) guards both tables and the image staging cursor:
// guest threads create, start, join and destroy, SPU host threads write their own
// slot, the accessors below read and write slots. Joins and waits never hold it.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "core/ppu_context.h"
#include "host/sync.h"
#include "spu/spu_context.h"

struct host_thread;

constexpr uint32_t kSpuGroupSlots = 32;
constexpr uint32_t kSpuThreadSlots = 256;
constexpr uint32_t kSpuGroupIdBase = 0x1000;
constexpr uint32_t kSpuThreadIdBase = 0x2000;
constexpr uint32_t kSpuGroupThreadsMax = 8;
constexpr uint32_t kSpuNoSlot = 0xFFFFFFFFu;  // a thread-list entry no initialise filled
constexpr uint32_t kSpuImageStageBase = 0x0D800000, kSpuImageStageEnd = 0x0E000000;
constexpr uint64_t kSpuUserEventSource = 0xFFFFFFFF53505501ull;

// A replacement function: (tid, argument block, reserved word, argument) -> exit status.
using spu_replacement_fn = uint32_t (*)(uint32_t tid, uint32_t args, uint32_t reserved, uint64_t arg);

struct spu_port_binding {
  uint32_t port, queue;
};

struct spu_thread_slot {
  uint32_t used;
  uint32_t tid;
  uint32_t group_id;
  uint32_t index;
  int32_t exit_status;
  uint32_t entry;
  uint32_t args_ea;
  uint32_t reserved;
  uint64_t args[4];
  uint32_t image;
  spu_context* context;  // lifted road, kept from the first start until destroy
  uint64_t spu_cfg;
  std::shared_ptr<host_event> done;  // manual reset; shared with joins that wait on it
  std::atomic<uint32_t> running;
  spu_replacement_fn replacement;
  uint64_t replacement_arg;
  spu_context* worker_ctx;  // published by a worker run
  uint32_t worker_users;    // inbound-mailbox writes holding worker_ctx
  uint32_t queued_mb;
  uint32_t queued_mb_set;
  uint8_t* prestart_ls;
  uint32_t connected_queue;
  uint32_t connected_port;
  spu_port_binding bindings[8];  // under spu_port_lock
  int32_t binding_count;
  uint32_t destroyed;  // destroyed while its host thread ran: the thread frees it
};

struct spu_group_slot {
  uint32_t used;
  uint32_t id;
  uint32_t state;  // 0 created, 2 started, 3 finished
  int32_t thread_count;
  uint32_t threads[kSpuGroupThreadsMax];
  char name[32];
  int32_t exit_status;
  uint32_t join_cause;
  uint32_t event_queue;
  uint32_t ports[64];  // under spu_port_lock
};

extern std::mutex spu_table_lock;
// Notified (under spu_table_lock) when a worker publishes or drops its context,
// when a thread stops running and when a mailbox writer lets go of a worker context.
extern std::condition_variable spu_table_cond;
extern spu_thread_slot spu_thread_table[kSpuThreadSlots];
extern spu_group_slot spu_group_table[kSpuGroupSlots];
extern host_shared_lock spu_port_lock;
extern std::condition_variable_any spu_port_cond;

// Table lock held.
spu_thread_slot* spu_thread_find_locked(uint32_t tid);
spu_group_slot* spu_group_find_locked(uint32_t id);
// The slot's local store: its context's, else the pre-start buffer (allocated zeroed
// on first use); null when there is none. Table lock held.
uint8_t* spu_slot_ls_locked(spu_thread_slot* s);

// Applies at most max_segments segments of the image structure to ls and answers its
// entry. The lifted form takes a copy's source from +16 (else +20) and fills with the
// source's low byte; the other form takes +20 and fills with zeroes. Sources outside
// guest memory are skipped.
uint32_t spu_apply_segments(uint32_t image, uint8_t* ls, int32_t max_segments, bool lifted_form);

// Accessors by tid (each takes the table lock).
uint8_t* spu_thread_ls(uint32_t tid);
uint32_t spu_thread_group_of(uint32_t tid);
void spu_thread_publish_context(uint32_t tid, spu_context* ctx);
uint32_t spu_thread_take_queued_mb(uint32_t tid);

// Replacement rows by entry value: 0, or 0xFFFFFFFF when all 64 are taken; a null
// function clears the row.
uint32_t spu_hle_replacement_set(uint32_t entry, spu_replacement_fn fn, uint64_t arg);
spu_replacement_fn spu_hle_replacement_find(uint32_t entry, uint64_t* arg);

// The most recent non-zero argument block given to a thread initialise.
uint32_t spu_last_args_ea();

// SPU values toward the PPU. A raw-SPU delivery hook chained in front of
// spu_deliver_outbound_interrupt calls it for every value it does not take itself.
void spu_deliver_outbound_interrupt(uint32_t group, uint32_t tid, uint32_t intr, uint32_t value);
int spu_deliver_user_event(spu_context* ctx, uint32_t value);
// Pushes a word into an inbound mailbox (dropped when 64 are queued).
void spu_inbound_push(spu_context* ctx, uint32_t value);

// Worker and interpreter runs.
uint32_t spu_worker_entry(uint32_t tid, uint32_t args, uint32_t reserved, uint64_t fingerprint);
struct spu_worker_desc {
  uint32_t mailbox, reserved, tid, group;
};
uint32_t spu_worker_run(spu_fn entry, uint8_t* ls, uint32_t args, int32_t image, const spu_worker_desc* desc);
uint32_t spu_run_interpreted(uint32_t tid, uint32_t args, uint32_t reserved, uint64_t arg);
uint32_t spu_load_segments(uint32_t image, uint8_t* ls);
uint32_t spu_job_context(uint8_t* ls, uint32_t entry, uint32_t args, uint32_t tid, uint32_t group, uint32_t mailbox);
int spu_rerun_for_event(uint32_t queue, uint64_t work);

// System calls.
uint64_t sys_spu_thread_get_exit_status(ppu_context* ctx);      // 165
uint64_t sys_spu_thread_set_argument(ppu_context* ctx);         // 166
uint64_t sys_spu_initialize(ppu_context* ctx);                  // 169
uint64_t sys_spu_thread_group_create(ppu_context* ctx);         // 170
uint64_t sys_spu_thread_group_destroy(ppu_context* ctx);        // 171
uint64_t sys_spu_thread_initialize(ppu_context* ctx);           // 172
uint64_t sys_spu_thread_group_start(ppu_context* ctx);          // 173
uint64_t sys_spu_thread_group_terminate(ppu_context* ctx);      // 177
uint64_t sys_spu_thread_group_join(ppu_context* ctx);           // 178
uint64_t lv2_sc_181(ppu_context* ctx);                          // write the local store
uint64_t sys_spu_thread_read_ls(ppu_context* ctx);              // 182
uint64_t sys_spu_thread_write_snr(ppu_context* ctx);            // 184
uint64_t sys_spu_thread_group_connect_event(ppu_context* ctx);  // 185
uint64_t sys_spu_thread_group_disconnect_event(ppu_context* ctx);  // 186
uint64_t lv2_sc_187(ppu_context* ctx);                          // set the SPU configuration
uint64_t lv2_sc_188(ppu_context* ctx);                          // get it
uint64_t sys_spu_thread_write_spu_mb(ppu_context* ctx);         // 190
uint64_t sys_spu_thread_connect_event(ppu_context* ctx);        // 191
uint64_t lv2_sc_251(ppu_context* ctx);                          // bind a group port
