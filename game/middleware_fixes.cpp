// The title's workarounds of its middleware, as per-NID hooks around firmware
// calls (core/hle.h): the task creation and event flags of the job library, the
// profiler tuner, the offline network library and the save-data report.
#include <cstdio>
#include <string>

#include "core/env.h"
#include "core/guest_call.h"
#include "core/guest_mem.h"
#include "core/hle.h"
#include "core/prx.h"
#include "core/report.h"
#include "core/vm.h"
#include "game/game_services.h"
#include "spu/spurs_hooks.h"

namespace {

// Hooks firmware calls to change their registers or the guest structures they are given, or to
// answer them outright; environment switches gathered in g_switches decide which changes happen.
// Around a task creation, create_task_before prepares the descriptor and create_task_after may
// turn one error into success. event_flag_before initialises or stamps a flag whose direction byte
// is not set yet. Both "before" hooks may run guest code through an export looked up by NID, and
// go on without it when the lookup gives 0.
struct middleware_switches {
  bool tunerfix;
  uint32_t cri_evflag;
  bool cri_create_ok, forceattr, guestinit, guestinit_cri, evflag_init, evflag_dir, evflag_dir_1;
  bool netoffline;
};
const env_cached<middleware_switches> g_switches{[] {
  middleware_switches s;
  s.tunerfix = env_set("QOWR_TUNERFIX");
  s.cri_evflag = uint32_t(env_hex("QOWR_CRI_EVFLAG", 0x6B4600));
  s.cri_create_ok = env_set("QOWR_CRI_CREATE_OK");
  s.forceattr = env_set("QOWR_FORCEATTR");
  s.guestinit = env_set("QOWR_GUESTINIT");
  s.guestinit_cri = env_set("QOWR_GUESTINIT_CRI");
  s.evflag_init = env_set("QOWR_EVFLAG_INIT");
  s.evflag_dir = env_set("QOWR_EVFLAG_DIR");
  // Same variable as evflag_dir: setting it turns the stamping on, and a leading 1 also picks
  // direction 1 in place of 3.
  s.evflag_dir_1 = env_begins("QOWR_EVFLAG_DIR", '1');
  s.netoffline = env_set("QOWR_NETOFFLINE");
  return s;
}};
const middleware_switches& sw() { return g_switches.get(); }

// These limit the log lines only; a workaround goes on acting after its cap is used up.
report_cap cap_tunerfix{3}, cap_cri_evflag{2}, cap_forceattr{4}, cap_guestinit{6}, cap_evflag{6},
    cap_evflag_missing{2}, cap_evflag_dir{4}, cap_cri_create{2}, cap_savedata{3};

inline uint32_t lo32(uint64_t v) { return uint32_t(v); }
uint8_t guest_byte(uint32_t ea) { return uint8_t(vm_read8(ea)); }

// The profiler is not loaded: its tuner call answers the library's error.
int tuner_on_entry(ppu_context* ctx) {
  if (!sw().tunerfix) return 0;
  // The 32-bit error 0x8001112E sign-extended to the 64-bit register; 1 is returned only once r3
  // holds it.
  ctx->gpr[3] = 0xFFFFFFFF8001112Eull;
  if (cap_tunerfix.take()) std::fprintf(stderr, "[TUNERFIX] sysPrxForUser 0xE0998DBF -> 0x8001112E (profiler not loaded)\n");
  return 1;
}

// The middleware's own event flag stays on the image even when the flag calls are forced to HLE.
int cri_evflag_keep_export(ppu_context* ctx) {
  uint32_t e = sw().cri_evflag;
  // The flag may be in any of the first three arguments; for the initialiser, as event_flag_before
  // calls it, it is the third.
  if (lo32(ctx->gpr[3]) != e && lo32(ctx->gpr[4]) != e && lo32(ctx->gpr[5]) != e) return 0;
  if (cap_cri_evflag.take()) std::fprintf(stderr, "[FORCE-HLE] cri eventflag 0x%08X -> REAL libsre (stamps +0xC=0xFF)\n", e);
  return 1;
}

void create_task_before(ppu_context* ctx) {
  const middleware_switches& s = sw();
  uint32_t r3 = lo32(ctx->gpr[3]);
  // Comes first: with QOWR_FORCEATTR on, the byte at +0x0C is 0xFF by the time the
  // pre-initialisation tests for it, so that branch is passed over.
  if (s.forceattr && guest_byte(r3 + 0x0C) != 0xFF) {
    vm_write8(r3 + 0x0C, 0xFF);
    if (cap_forceattr.take()) std::fprintf(stderr, "[FORCEATTR] forced struct 0x%08X +0xC=0xFF before create-task\n", r3);
  }
  if (s.guestinit && guest_byte(r3 + 0x0C) != 0xFF && (!s.guestinit_cri || lo32(ctx->gpr[4]) == 0x40131000)) {
    uint32_t opd = prx_lookup_export(0x22AAB31D);
    // One take for both lines, so the result is printed only when the start was.
    bool say = cap_guestinit.take();
    if (say)
      std::fprintf(stderr, "[GUESTINIT] pre-init descriptor 0x%08X via 0x22AAB31D (opd=0x%08X) before create-task\n",
                   r3, opd);
    if (opd) {
      guest_call(opd, r3, 1, 8, 0x398, 0, 0, 0, 0);
      if (say)
        std::fprintf(stderr, "[GUESTINIT] after pre-init: descriptor 0x%08X +0xC=0x%02X\n", r3, guest_byte(r3 + 0x0C));
    }
  }
}

// r4 comes as it was at entry, because the call may have overwritten the register. One error for
// one r4 value becomes 0; every other result stays.
void create_task_after(ppu_context* ctx, uint64_t r4_entry) {
  if (!sw().cri_create_ok || lo32(r4_entry) != 0x40131000 || lo32(ctx->gpr[3]) != 0x8041090F) return;
  ctx->gpr[3] = 0;
  if (cap_cri_create.take())
    std::fprintf(stderr, "[CRI_CREATE_OK] forced cri create return 0 (descriptor pristine) so ELF-init can run\n");
}

void event_flag_before(ppu_context* ctx) {
  const middleware_switches& s = sw();
  uint32_t r3 = lo32(ctx->gpr[3]);
  if (r3 == 0) return;
  uint8_t b = guest_byte(r3 + 0x0E);
  // 1 and 3 are the two directions this function writes, so such a flag counts as set up already.
  if (b == 1 || b == 3) return;
  uint32_t dir = s.evflag_dir_1 ? 1 : 3;
  if (s.evflag_init) {
    uint32_t opd = prx_lookup_export(0x5EF96465);
    if (opd) {
      uint32_t spurs = 0, taskset = 0;
      spurs_last_taskset(&spurs, &taskset);
      bool say = cap_evflag.take();
      if (say)
        std::fprintf(stderr, "[EVFLAG] eager _cellSpursEventFlagInitialize flag=0x%08X spurs=0x%08X taskset=0x%08X dir=%u\n",
                     r3, spurs, taskset, dir);
      guest_call(opd, spurs, taskset, r3, 0, dir, 0, 0, 0);
      if (say)
        std::fprintf(stderr, "[EVFLAG] after init: +0C=%02X +0D=%02X +0E=%02X\n", guest_byte(r3 + 0x0C),
                     guest_byte(r3 + 0x0D), guest_byte(r3 + 0x0E));
    } else if (cap_evflag_missing.take()) {
      std::fprintf(stderr, "[EVFLAG] 0x5EF96465 not resolvable via the PRX registry\n");
    }
  }
  // After the initialisation, so the stamp has the last word on the direction byte. It also works
  // alone, without QOWR_EVFLAG_INIT.
  if (s.evflag_dir) {
    vm_write8(r3 + 0x0E, dir);
    if (cap_evflag_dir.take()) std::fprintf(stderr, "[EVFLAG] stamped +0E=%u on 0x%08X\n", dir, r3);
  }
}

// The save-data call that nothing answers: its arguments, for the record.
uint64_t savedata_unresolved(ppu_context* ctx) {
  // Once the cap is used up no guest memory is read; the answer is 0 either way.
  if (!cap_savedata.take()) return 0;
  // A guest function pointer leads to a descriptor whose first word, big-endian, is the code
  // address; 0 stands for one that cannot be read.
  auto code_of = [](uint64_t opd) -> uint32_t {
    uint32_t w = 0;
    if (guest_range_ok(lo32(opd), 4) && guest_is_committed(lo32(opd), 4) && guest_read_bytes(lo32(opd), &w, 4))
      return __builtin_bswap32(w);
    return 0;
  };
  const uint64_t* r = ctx->gpr;
  std::string dir;
  if (guest_range_ok(lo32(r[4]), 1) && guest_is_committed(lo32(r[4]), 1)) dir = guest_read_string(lo32(r[4]), 64);
  std::fprintf(stderr,
               "[SAVEDATA] nid=0x%08X r3=%08X r4=%08X r5=%08X r6=%08X r7=%08X r8=%08X r9=%08X r10=%08X "
               "cb7=0x%08X cb8=0x%08X dir='%s'\n",
               0x27CB8BC2u, lo32(r[3]), lo32(r[4]), lo32(r[5]), lo32(r[6]), lo32(r[7]), lo32(r[8]), lo32(r[9]),
               lo32(r[10]), code_of(r[7]), code_of(r[8]), dir.c_str());
  return 0;
}

// Offline, the network library's start-up calls answer "not initialised".
uint64_t net_offline_unresolved(ppu_context*) { return sw().netoffline ? 0x80010002u : 0; }

}  // namespace

void middleware_fixes_install() {
  // The position in the row decides what a function is asked and when, so a function must not be
  // moved to another column; null leaves that one unused.
  hle_nid_hook_register({0xE0998DBF, tuner_on_entry, nullptr, nullptr, nullptr, nullptr});
  hle_nid_hook_register({0x5EF96465, nullptr, cri_evflag_keep_export, nullptr, nullptr, nullptr});
  hle_nid_hook_register({0x87630976, nullptr, nullptr, create_task_before, create_task_after, nullptr});
  hle_nid_hook_register({0x22AAB31D, nullptr, nullptr, event_flag_before, nullptr, nullptr});
  hle_nid_hook_register({0x27CB8BC2, nullptr, nullptr, nullptr, nullptr, savedata_unresolved});
  for (uint32_t nid : {0x9638F766u, 0x9FB6228Eu, 0x05893E7Cu, 0x139A9E9Bu, 0x52AAC4FAu, 0x522180BCu})
    hle_nid_hook_register({nid, nullptr, nullptr, nullptr, nullptr, net_offline_unresolved});
}
