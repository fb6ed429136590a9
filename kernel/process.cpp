// Process exit and queries, module queries, random numbers, the parameter file,
// the trap text and one-time initialisation: rows of the main table.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "core/env.h"
#include "core/guest_call.h"
#include "core/guest_mem.h"
#include "core/hle.h"
#include "core/ppu_run.h"
#include "core/process_exit.h"
#include "core/report.h"
#include "core/service_hooks.h"
#include "core/syscall.h"
#include "host/random.h"
#include "host/time.h"
#include "kernel/kernel_services.h"
#include "kernel/memory.h"
#include "kernel/process.h"

// Serves guest calls through two shapes of handler. Those that take r3 to r10 as parameters are
// registered one by one with TW_HLE_MAIN; those that take a ppu_context read ctx->gpr and are
// gathered into row arrays, which become families. Both exit routes end in sys_process_exit, which
// records the code and then either parks the calling thread for good or ends the process. The
// run-once state lives in a control word in guest memory, guarded by one host mutex.
[[noreturn]] static void park_forever() {
  for (;;) host_sleep_ms(1000);
}

void sys_process_exit(uint64_t code) {
  // Only the low 32 bits count and they are read as signed, so 0xFFFFFFFF is reported as -1.
  int c = int(uint32_t(code));
  // Stored before the two parking checks, so the code is recorded even when process_exit is never
  // reached.
  ppu_recorded_exit_code = c;
  std::printf("[sysPrxForUser] sys_process_exit(code=%d)\n", c);
  if (env_set("GLINTMOR_HOLD")) park_forever();
  if (env_set("QOWR_NOEXIT")) {
    std::printf("[sysPrxForUser] sys_process_exit IGNORED (QOWR_NOEXIT) -- parking thread\n");
    std::fflush(stdout);
    park_forever();
  }
  process_exit(c);
}

// Needs no return statement because sys_process_exit is declared [[noreturn]]; sys_process_exit_sc
// relies on the same promise.
uint64_t hle_sys_process_exit(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  sys_process_exit(r3);
}
TW_HLE_MAIN(sys_process_exit, hle_sys_process_exit);

uint64_t hle_sys_process_getpid(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  return 1001;
}
TW_HLE_MAIN(sys_process_getpid, hle_sys_process_getpid);

uint64_t hle_sys_process_get_number_of_object(uint64_t, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                              uint64_t) {
  guest_ptr<uint32_t>(r4).put(0);
  return 0;
}
TW_HLE_MAIN(sys_process_get_number_of_object, hle_sys_process_get_number_of_object);

uint64_t hle_sys_process_is_spu_lock_line_reservation_address(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                                              uint64_t, uint64_t, uint64_t) {
  return 0;
}
TW_HLE_MAIN(sys_process_is_spu_lock_line_reservation_address, hle_sys_process_is_spu_lock_line_reservation_address);

uint64_t hle_sys_trap_process(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  uint32_t s = uint32_t(r3);
  // Asks for at most 4096 characters and prints them as an argument of %s, so percent signs in
  // guest text are not taken as conversions.
  if (s) std::printf("[PS3] %s", guest_read_string(s, 4096).c_str());
  else std::printf("[PS3] %s", "(trap)\n");
  return 0;
}
TW_HLE_MAIN(_sys_trap_process, hle_sys_trap_process);

uint64_t hle_sys_prx_exitspawn_with_level(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                          uint64_t) {
  std::printf("[sysPrxForUser] sys_prx_exitspawn_with_level() - no-op\n");
  return 0;
}
TW_HLE_MAIN(sys_prx_exitspawn_with_level, hle_sys_prx_exitspawn_with_level);

uint64_t hle_sys_prx_get_module_id_by_name(uint64_t r3, uint64_t, uint64_t r5, uint64_t, uint64_t, uint64_t,
                                           uint64_t, uint64_t) {
  uint32_t name = uint32_t(r3), out = uint32_t(r5);
  std::string n = name ? guest_read_string(name, 256) : std::string("(null)");
  std::printf("[sysPrxForUser] sys_prx_get_module_id_by_name('%s')\n", n.c_str());
  // The result word is cleared although the call fails, so a guest that ignores the error reads 0
  // and not leftover memory.
  guest_ptr<uint32_t>(out).put(0);
  return lv2_err(CELL_PRX_ERROR_UNKNOWN_MODULE);  // no such module
}
TW_HLE_MAIN(sys_prx_get_module_id_by_name, hle_sys_prx_get_module_id_by_name);

uint64_t hle_sys_get_random_number(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t) {
  uint32_t buf = uint32_t(r3);
  uint64_t size = r4;
  // The whole range is checked once up front, which is what lets the loop narrow buf + done to 32
  // bits. A zero size gets the same error as a bad address.
  if (!buf || !size || !guest_range_ok(buf, size)) return lv2_err(CELL_EFAULT);
  guest_commit_range(buf, size);
  uint8_t tmp[4096];
  for (uint64_t done = 0; done < size;) {
    // Takes the smaller of the remainder and the host buffer: 10000 bytes go out as 4096, 4096 and
    // 1808.
    size_t n = size - done < sizeof tmp ? size_t(size - done) : sizeof tmp;
    // Random bytes that the game may use as keys: a failing source is an error,
    // never a weaker generator.
    if (!host_random_bytes(tmp, n)) {
      static report_cap cap{4};
      if (cap.take()) std::fprintf(stderr, "[sysPrxForUser] sys_get_random_number: host random source failed\n");
      // Blocks copied in earlier rounds stay in the guest buffer, so its contents count only when
      // the call returns 0.
      return lv2_err(CELL_EAGAIN);
    }
    guest_write_bytes(uint32_t(buf + done), tmp, n);
    done += n;
  }
  return 0;
}
TW_HLE_MAIN(sys_get_random_number, hle_sys_get_random_number);

uint64_t hle_sys_process_get_paramsfo(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                      uint64_t) {
  uint32_t buf = uint32_t(r3);
  if (!buf || !guest_range_ok(buf, 256)) return lv2_err(CELL_EFAULT);
  guest_fill(buf, 0, 256);
  return 0;
}
TW_HLE_MAIN(sys_process_get_paramsfo, hle_sys_process_get_paramsfo);

uint64_t hle_sys_ppu_thread_once(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                 uint64_t) {
  // One mutex serves every control word. It is held only for the test and set, not while the guest
  // function runs, so an init function may itself call sys_ppu_thread_once without deadlocking on
  // it.
  static std::mutex once_lock;
  uint32_t ctrl = uint32_t(r3), fn = uint32_t(r4);
  if (!ctrl || !guest_range_ok(ctrl, 4)) return lv2_err(CELL_EINVAL);
  bool won = false;
  {
    std::lock_guard<std::mutex> lk(once_lock);
    // The test and the store must stay under one hold of the lock, or two threads could both read
    // 0 and both run fn. Any nonzero value counts as done.
    if (guest_read32(ctrl) == 0) {
      guest_write32(ctrl, 1);
      won = true;
    }
  }
  // Marked done before the function runs: a second caller does not wait for it.
  if (won && fn && g_guest_call_hook) {
    static report_cap cap{8};
    if (cap.take())
      std::printf("[sysPrxForUser] sys_ppu_thread_once: running init 0x%08X (ctrl 0x%08X)\n", fn, ctrl);
    g_guest_call_hook(fn, 0, 0, 0, 0, 0, 0, 0, 0);
  }
  return 0;
}
TW_HLE_MAIN(sys_ppu_thread_once, hle_sys_ppu_thread_once);

// ---- the process, identity and stub system calls ----

namespace {

uint64_t sys_process_getpid(ppu_context*) { return 1001; }

uint64_t sys_process_exit_sc(ppu_context* ctx) { sys_process_exit(ctx->gpr[3]); }

uint64_t sys_process_is_spu_lock_line_reservation_address(ppu_context* ctx) {
  return lv2_address_kind(ctx->gpr[3], ctx->gpr[4]);
}

uint64_t sys_process_get_sdk_version(ppu_context* ctx) {
  guest_ptr<uint32_t> out(ctx->gpr[4]);
  if (!out) return lv2_err(CELL_EFAULT);
  uint32_t v = 0x00350001;
  const char* s = env_str("PS3_SDK_VERSION");
  if (s && *s) v = uint32_t(std::strtoul(s, nullptr, 0));
  out.put(v);
  return 0;
}

uint64_t sys_tty_read(ppu_context* ctx) {
  guest_ptr<uint32_t>(ctx->gpr[6]).put(0);
  return 0;
}

uint64_t lv2_clear_outs_and_pause(ppu_context* ctx) {
  for (int r = 4; r <= 6; r++)
    guest_ptr<uint64_t>(ctx->gpr[r]).put(0);
  // Holds the calling thread for 20 ms, so a guest thread that polls this call in a loop makes at
  // most about 50 calls a second.
  host_sleep_ms(20);
  return 0;
}

// The cast to uint8_t keeps characters above 0x7F from being sign-extended into the upper bits of
// the hash. An empty string returns h unchanged.
uint32_t fnv1a(const char* s, uint32_t h) {
  for (; *s; s++) h = (h ^ uint8_t(*s)) * 0x01000193u;
  return h;
}

uint64_t sys_ss_get_open_psid(ppu_context* ctx) {
  struct open_psid {
    be<uint32_t> w[4];
  };
  guest_ptr<open_psid> out(ctx->gpr[3]);
  if (!out || !out.valid()) return 0;
  uint32_t w[4] = {0, 0, 0, 0};
  const char* p = env_str("PS3_OPEN_PSID");
  const char* id = g_net_online_id ? g_net_online_id() : nullptr;
  // The four groups of 8 copied below need exactly 32 characters, so this test keeps memcpy inside
  // the string; anything after them is ignored.
  if (p && std::strlen(p) >= 32) {
    for (int i = 0; i < 4; i++) {
      char grp[9];
      std::memcpy(grp, p + 8 * i, 8);
      grp[8] = 0;
      w[i] = uint32_t(std::strtoul(grp, nullptr, 16));
    }
  } else if (id && *id) {
    w[0] = fnv1a(id, 0x811C9DC5u);
    for (int i = 1; i < 4; i++) w[i] = fnv1a(id, w[i - 1] ^ 0x9E3779B9u);
  }
  out.store({{w[0], w[1], w[2], w[3]}});
  return 0;
}

uint64_t lv2_answer_zero(ppu_context*) { return 0; }

const lv2_syscall_row process_rows[] = {
    TW_LV2_ROW(sys_process_getpid, sys_process_getpid),
    TW_LV2_ROW(sys_process_exit, sys_process_exit_sc),
    TW_LV2_ROW(_sys_process_exit, sys_process_exit_sc),
    TW_LV2_ROW(sys_process_get_sdk_version, sys_process_get_sdk_version),
    TW_LV2_ROW(sys_process_is_spu_lock_line_reservation_address, sys_process_is_spu_lock_line_reservation_address),
};

const lv2_syscall_row identity_rows[] = {
    TW_LV2_ROW(sys_tty_read, sys_tty_read),
    TW_LV2_ROW(sys_ss_get_open_psid, sys_ss_get_open_psid),
    TW_LV2_ROW(lv2_clear_outs_and_pause, lv2_clear_outs_and_pause),
};

const lv2_syscall_row spu_stub_rows[] = {
    TW_LV2_ROW(lv2_spu_stub_158, lv2_answer_zero), TW_LV2_ROW(lv2_spu_stub_174, lv2_answer_zero),
    TW_LV2_ROW(lv2_spu_stub_175, lv2_answer_zero), TW_LV2_ROW(lv2_spu_stub_176, lv2_answer_zero),
    TW_LV2_ROW(lv2_spu_stub_192, lv2_answer_zero), TW_LV2_ROW(lv2_spu_stub_193, lv2_answer_zero),
    TW_LV2_ROW(lv2_spu_stub_194, lv2_answer_zero),
};

}  // namespace

const lv2_syscall_family lv2_process_family = lv2_family_of("process", process_rows);
const lv2_syscall_family lv2_identity_family = lv2_family_of("terminal read, identity and pause", identity_rows);
const lv2_syscall_family lv2_spu_stub_family = lv2_family_of("SPU stubs", spu_stub_rows);

// Installs the process family alone; the identity and SPU stub families are not touched here.
void lv2_install_process_syscalls(lv2_syscall_fn* table) { lv2_install_family(table, lv2_process_family); }
