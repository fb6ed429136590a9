// sys_rsx: the RSX driver's system calls 666-677, answered from the graphics
// library's state, with the driver-information record in the control area and the
// gcm ISR event queue through which user commands reach a guest interrupt thread.
#include "gcm/sys_rsx.h"

#include <atomic>
#include <cstdio>

#include "core/env.h"
#include "core/guest_mem.h"
#include "core/hle.h"
#include "core/syscall.h"
#include "gcm/gcm_state.h"
#include "kernel/event.h"
#include "kernel/process.h"

// Answers the guest driver's system calls by turning them into calls on the graphics library's
// state and by handing back handles and control-area addresses. Memory and context allocation both
// bring the library up and run driver_info_setup, which fills the driver-information record and
// creates the event queue only once. User commands travel the other way: sys_rsx_user_command
// stores the argument in that record and sends an event to the queue, whose id the two sides share
// through the atomic below. The row table near the end ties the calls to their functions, and
// those with nothing to do share sys_rsx_ok.
bool sys_rsx_driver_ready = false;
std::atomic<uint32_t> sys_rsx_isr_qid{0};

namespace {

constexpr uint32_t kHandle = 0x5A5A0001, kContextId = 0x55555555;
constexpr uint64_t kIsrQueueKey = 0x8000000000005250ull;

// Serves only to number and thin out the log lines, so relaxed counting is enough.
std::atomic<uint32_t> user_commands{0};
// Attribute packages already logged, so that each prints once; when all 32 entries are taken,
// further new ones are accepted without a line.
uint32_t packages_seen[32];
uint32_t packages_seen_count = 0;

uint32_t ctl(uint32_t off) { return gcm_control_base + off; }
uint32_t driver_info(uint32_t off) { return ctl(kGcmDriverInfo) + off; }
bool dbg() { return env_set("SYS_RSX_DBG"); }
// By default the block starts 64 bytes before the put word, so the guest finds put at offset 0x40
// of the address it receives.
uint32_t dma_control() { return ctl(kGcmPut) - uint32_t(env_c_number("SYS_RSX_DMACTL_OFF", 64)); }
// Out-words: a null or out-of-space pointer is not written.
void put64(uint64_t ea, uint64_t v) { guest_ptr<uint64_t>(ea).put(v); }
void put32(uint64_t ea, uint32_t v) { guest_ptr<uint32_t>(ea).put(v); }

// The first caller's size stays in the record: after a memory allocation, the fixed size passed by
// sys_rsx_context_allocate has no effect.
void driver_info_setup(uint32_t size) {
  if (sys_rsx_driver_ready) return;
  sys_rsx_driver_ready = true;
  // Clearing has to come before the header and the queue id are stored, or it would wipe them.
  guest_fill(driver_info(0), 0, kGcmReportArea - kGcmDriverInfo);
  guest_fill(ctl(kGcmReportArea), 0, 0x8000);
  const uint32_t header[6] = {0x211, 0x5C, size, 0, 500000000, 650000000};
  for (int i = 0; i < 6; i++) gcm_store_u32(driver_info(4 * i), header[i]);
  guest_fill(ctl(kGcmDeviceArea), 0, 0x1000);
  if (sys_rsx_isr_qid) return;
  uint32_t q = lv2_event_queue_create_direct(kIsrQueueKey, 32);
  // On failure the id stays 0, and the ready flag is already set, so creation is not tried again;
  // user commands then store their argument but send no event.
  if (!q) {
    std::fprintf(stderr, "[sys_rsx] could not create the gcm ISR event queue\n");
    return;
  }
  // Release pairs with the acquire load in sys_rsx_user_command: a thread that sees the id also
  // sees the header written before it.
  sys_rsx_isr_qid.store(q, std::memory_order_release);
  gcm_store_u32(driver_info(0x12D0), q);
  std::fprintf(stderr, "[sys_rsx] gcm ISR queue id=%u published at driver_info+0x12D0\n", q);
}

uint64_t sys_rsx_ok(ppu_context*) { return 0; }

uint64_t sys_rsx_memory_allocate(ppu_context* c) {
  uint32_t size = uint32_t(c->gpr[5]), flags = uint32_t(c->gpr[6]);
  uint32_t local = cellGcm_syscall_bringup(size);
  driver_info_setup(size);
  put32(c->gpr[3], kHandle);
  put64(c->gpr[4], local);
  if (dbg())
    std::fprintf(stderr, "[sys_rsx] memory_allocate(size=0x%X flags=0x%X) -> local=0x%08X handle=0x%08X\n", size, flags,
                 local, kHandle);
  return 0;
}

uint64_t sys_rsx_context_allocate(ppu_context* c) {
  cellGcm_syscall_bringup(0);
  driver_info_setup(0x10000000);
  put32(c->gpr[3], kContextId);
  put64(c->gpr[4], dma_control());
  put64(c->gpr[5], driver_info(0));
  put64(c->gpr[6], ctl(kGcmReportArea));
  std::fprintf(stderr,
               "[sys_rsx] context_allocate -> id=0x%08X dma_control=0x%08X (ctrl=0x%08X) driver_info=0x%08X "
               "reports=0x%08X mode=0x%llX\n",
               kContextId, dma_control(), ctl(kGcmPut), driver_info(0), ctl(kGcmReportArea),
               (unsigned long long)c->gpr[8]);
  return 0;
}

// The guest passes the io offset before the effective address, while the library call takes them
// the other way round.
uint64_t sys_rsx_context_iomap(ppu_context* c) {
  uint32_t io = uint32_t(c->gpr[4]), ea = uint32_t(c->gpr[5]), size = uint32_t(c->gpr[6]);
  cellGcm_syscall_iomap(ea, io, size);
  if (dbg()) std::fprintf(stderr, "[sys_rsx] iomap io=0x%08X <- ea=0x%08X size=0x%X\n", io, ea, size);
  return 0;
}

uint64_t sys_rsx_context_iounmap(ppu_context* c) {
  cellGcm_syscall_iounmap(uint32_t(c->gpr[4]), uint32_t(c->gpr[5]));
  return 0;
}

// Only packages 1 and 0x104 have an effect; the rest still report success so that the guest
// carries on.
uint64_t sys_rsx_context_attribute(ppu_context* c) {
  uint32_t package = uint32_t(c->gpr[4]);
  uint64_t a3 = c->gpr[5], a4 = c->gpr[6], a5 = c->gpr[7];
  if (package == 1) {
    cellGcm_syscall_set_fifo(uint32_t(a3), uint32_t(a4));
    if (dbg()) std::fprintf(stderr, "[sys_rsx] FIFO put=0x%08X get=0x%08X\n", uint32_t(a3), uint32_t(a4));
    return 0;
  }
  if (package == 0x104) {
    // Two 64-bit arguments carry four 32-bit values: a4 = 0x00000500000002D0 yields 1280 and 720
    // as the last two parameters.
    cellGcmSetDisplayBuffer(uint32_t(a3 & 0xFF), uint32_t(a5), uint32_t(a5 >> 32), uint32_t(a4 >> 32), uint32_t(a4));
    return 0;
  }
  for (uint32_t i = 0; i < packages_seen_count; i++)
    if (packages_seen[i] == package) return 0;
  if (packages_seen_count < 32) {
    packages_seen[packages_seen_count++] = package;
    std::fprintf(stderr, "[sys_rsx] context_attribute packet 0x%03X accepted (not emulated) a3=0x%llX a4=0x%llX a5=0x%llX\n",
                 package, (unsigned long long)a3, (unsigned long long)a4, (unsigned long long)a5);
  }
  return 0;
}

// Device 8 is the only one present; for another number the out-words are left unwritten.
uint64_t sys_rsx_device_map(ppu_context* c) {
  uint64_t dev = c->gpr[5];
  if (dev != 8) {
    if (dbg()) std::fprintf(stderr, "[sys_rsx] device_map(dev=%llu) -> not present\n", (unsigned long long)dev);
    return lv2_err(CELL_EINVAL);
  }
  put64(c->gpr[3], ctl(kGcmDeviceArea));
  put64(c->gpr[4], 0);
  if (dbg()) std::fprintf(stderr, "[sys_rsx] device_map(dev=8) -> 0x%08X\n", ctl(kGcmDeviceArea));
  return 0;
}

}  // namespace

void sys_rsx_user_command(uint32_t arg) {
  uint32_t n = user_commands.fetch_add(1, std::memory_order_relaxed) + 1;
  // An unreadable handler word counts as 0, meaning no handler, so no event is sent.
  uint32_t handlers = guest_range_ok(driver_info(0x12C0), 4) ? guest_read32(driver_info(0x12C0)) : 0;
  if (n <= 4 || n % 256 == 0) {
    std::fprintf(stderr, "[usercmd] #%lu arg=0x%08X handlers=0x%X qid=%u\n", (unsigned long)n, arg, handlers,
                 sys_rsx_isr_qid.load());
    std::fflush(stderr);
  }
  // Stored before the event is sent, so the woken interrupt thread finds this command's argument
  // in place.
  gcm_store_u32(driver_info(0x12CC), arg);
  uint32_t qid = sys_rsx_isr_qid.load(std::memory_order_acquire);
  if (qid && (handlers & 0x80)) lv2_event_queue_send(qid, 0, 0, 0x80, 0);
}

namespace {
const lv2_syscall_row sys_rsx_rows[] = {
    TW_LV2_ROW(sys_rsx_device_open, sys_rsx_ok),
    TW_LV2_ROW(sys_rsx_device_close, sys_rsx_ok),
    TW_LV2_ROW(sys_rsx_memory_allocate, sys_rsx_memory_allocate),
    TW_LV2_ROW(sys_rsx_memory_free, sys_rsx_ok),
    TW_LV2_ROW(sys_rsx_context_allocate, sys_rsx_context_allocate),
    TW_LV2_ROW(sys_rsx_context_free, sys_rsx_ok),
    TW_LV2_ROW(sys_rsx_context_iomap, sys_rsx_context_iomap),
    TW_LV2_ROW(sys_rsx_context_iounmap, sys_rsx_context_iounmap),
    TW_LV2_ROW(sys_rsx_context_attribute, sys_rsx_context_attribute),
    TW_LV2_ROW(sys_rsx_device_map, sys_rsx_device_map),
    TW_LV2_ROW(sys_rsx_device_unmap, sys_rsx_ok),
    TW_LV2_ROW(sys_rsx_attribute, sys_rsx_ok),
};
}  // namespace

const lv2_syscall_family sys_rsx_family = lv2_family_of("graphics kernel calls", sys_rsx_rows);

void sys_rsx_init(lv2_syscall_fn* table) { lv2_install_family(table, sys_rsx_family); }

// By name a guest reaches only this answer: the table is the runtime's to fill.
uint64_t hle_sys_rsx_init(TW_HLE_ARGS) { return 0; }
TW_HLE_MAIN(sys_rsx_init, hle_sys_rsx_init);
