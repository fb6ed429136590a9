// The system-utility library (cellSysutil, cellSysCache, cellDiscGame, cellSysconf)
// and the quit sequence.
#include "system/cell_sysutil.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "core/env.h"
#include "core/error_codes.h"
#include "core/guest_call.h"
#include "core/guest_mem.h"
#include "core/process_exit.h"
#include "host/locale.h"
#include "host/signals.h"
#include "host/thread.h"
#include "host/time.h"
#include "system/cell_game.h"
#include "system/vfs.h"

// Carries callbacks and events from the runtime to the guest, answers the system-utility queries
// and ends the process on request. Events wait in a fixed ring and callbacks with full arguments
// in a linked FIFO; both are delivered on the guest thread that calls sysutil_pump. Registered
// slots supply the function and userdata for an event. A quit queues an exit request for each
// registered slot, gives the game time to leave, waits for savedata_busy to reach 0 within a limit
// and then exits. Language and disc-boot answers are decided on first use and kept.
std::atomic<int> savedata_busy{0};
sysutil_net_hooks g_sysutil_net;

namespace {

// Read by the pump and the quit thread without a lock, hence the atomics. A slot is called only if
// registered is set and fn is not 0.
struct callback_slot {
  std::atomic<uint32_t> fn{0}, userdata{0}, registered{0};
};
callback_slot g_slots[kSysutilSlots];

struct ring_event {
  uint32_t slot, status, param;
};
// Several guest threads may post and pump at once: the ring is locked, but only
// to put or take one entry.
std::mutex g_ring_lock;
// Equal indexes mean empty, so one place stays unused and the ring holds kSysutilRing - 1 events.
ring_event g_ring[kSysutilRing];
uint32_t g_ring_write = 0, g_ring_read = 0;

// Created when a callback is queued and freed after its call, or by the test reset if it was never
// called.
struct fifo_node {
  fifo_node* next;
  uint32_t fn;
  uint64_t args[8];
};
std::mutex g_fifo_lock;
fifo_node* g_fifo_head = nullptr;
fifo_node* g_fifo_tail = nullptr;

// Per thread, so a nested pump on the same thread is recognised while other threads may still
// drain.
thread_local bool t_draining = false;
std::atomic<uint8_t> g_pump_seen{0};

std::mutex g_language_lock;
// Negative means not decided yet. Guarded by g_language_lock.
int32_t g_language = -1;
std::atomic<int> g_discgame_boot{-1};

std::mutex g_cache_lock;
std::string g_cache_path;
// Guarded by g_cache_lock, like the cache path.
uint32_t g_disc_change_fn = 0, g_disc_change_arg = 0;

std::atomic<int> g_quit_requested{0};
std::atomic<uint32_t> g_quit_save_steps{0};

// Writes at most cap bytes, the closing NUL included: "hello" with cap 4 becomes "hel" and a NUL.
// An empty text still writes the NUL. If the bytes to be written are not all in guest memory,
// nothing is written.
void put_text(uint32_t ea, const std::string& s, size_t cap) {
  if (!ea || !cap || !guest_range_ok(ea, std::min(s.size() + 1, cap))) return;
  std::string t = s.substr(0, std::min(s.size(), cap - 1));
  t.push_back('\0');
  guest_write_bytes(ea, t.data(), t.size());
}

// Takes the whole list under the lock and calls the entries after releasing it, so a callback may
// queue more without blocking. Those land in a new list and wait for a later drain. The guest-call
// hook must be installed, which sysutil_pump checks.
void drain_fifo() {
  fifo_node* list;
  {
    std::lock_guard<std::mutex> l(g_fifo_lock);
    list = g_fifo_head;
    g_fifo_head = g_fifo_tail = nullptr;
  }
  while (list) {
    fifo_node* n = list;
    list = n->next;
    const uint64_t* a = n->args;
    g_guest_call_hook(n->fn, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]);
    delete n;
  }
}

// Copies the event out, so the lock is free again before the guest is called and a callback may
// post events itself.
bool take_event(ring_event* e) {
  std::lock_guard<std::mutex> l(g_ring_lock);
  if (g_ring_read == g_ring_write) return false;
  *e = g_ring[g_ring_read];
  g_ring_read = (g_ring_read + 1) % kSysutilRing;
  return true;
}

}  // namespace

// ---- the queues and the pump ----

void cellSysutilQueueEvent(uint32_t slot, uint32_t status, uint32_t param) {
  {
    std::lock_guard<std::mutex> l(g_ring_lock);
    // Full when advancing the write index would meet the read index; without this test a full ring
    // would look empty and lose all its events.
    if ((g_ring_write + 1) % kSysutilRing != g_ring_read) {
      g_ring[g_ring_write] = {slot, status, param};
      g_ring_write = (g_ring_write + 1) % kSysutilRing;
      return;
    }
  }
  // A full ring drops the newest event and keeps the older ones. Printing happens after the lock
  // is released.
  std::printf("[cellSysutil] event queue full \u2014 dropping status=0x%X\n", status);
}

static std::atomic<int> g_fail_callback_allocs{0};

// A function address of 0 is accepted and queues nothing. Null args give eight zeros, because the
// node is created zeroed; that also makes next null, which drain_fifo needs to find the end of the
// list.
uint32_t cellSysutilQueueGuestCallbackArgs(uint32_t fn, const uint64_t* args) {
  if (!fn) return 0;
  // The plain load leaves the counter alone in normal running. The second test looks at the value
  // before the decrement, so with a count of 1 and two threads racing, one gets 1 and fails while
  // the other gets 0 and goes on.
  bool fail = g_fail_callback_allocs.load(std::memory_order_relaxed) > 0 &&
              g_fail_callback_allocs.fetch_sub(1, std::memory_order_relaxed) > 0;
  fifo_node* n = fail ? nullptr : new (std::nothrow) fifo_node{};
  if (!n) return CELL_ENOMEM;
  n->fn = fn;
  if (args) std::memcpy(n->args, args, sizeof n->args);
  std::lock_guard<std::mutex> l(g_fifo_lock);
  // An empty list has a null tail, so the node becomes the head as well; otherwise it is linked
  // behind the last one. Entries run in the order they were queued.
  if (g_fifo_tail) g_fifo_tail->next = n;
  else g_fifo_head = n;
  g_fifo_tail = n;
  return 0;
}

uint32_t cellSysutilQueueGuestCallback(uint32_t fn, uint64_t a0, uint64_t a1) {
  const uint64_t args[8] = {a0, a1, 0, 0, 0, 0, 0, 0};
  return cellSysutilQueueGuestCallbackArgs(fn, args);
}

uint32_t cellSysutil_pump_seen() { return g_pump_seen.load(); }

// Callbacks run before events. Whatever the dialog ticks or the network hooks queue is there
// before the FIFO is drained, so it can still run in the same pump.
void sysutil_pump() {
  cellMsgDialog_tick();
  cellOskDialog_tick();
  if (auto f = g_sysutil_net.relay_pump) f();
  if (auto f = g_sysutil_net.eula_deliver) f();
  // A callback that pumps again leaves the FIFO to the outer pump.
  if (!t_draining && g_guest_call_hook) {
    // Without a guest-call hook the FIFO is left alone, and its entries wait for a pump that has
    // one.
    t_draining = true;
    drain_fifo();
    t_draining = false;
  }
  if (!g_pump_seen.exchange(1)) {
    std::printf("[cellSysutil] CheckCallback: the title pumps sysutil\n");
  }
  ring_event e;
  // Each event leaves the ring before its callback runs, so a nested pump cannot deliver it twice.
  // Events posted by a callback are taken by this same loop.
  while (take_event(&e)) {
    if (e.slot >= kSysutilSlots) continue;
    callback_slot& s = g_slots[e.slot];
    uint32_t fn = s.fn.load();
    // An event for an empty slot is dropped for good, not kept for a later registration. The same
    // happens while no guest-call hook is installed.
    if (!s.registered.load() || !fn || !g_guest_call_hook) continue;
    g_guest_call_hook(fn, e.status, e.param, s.userdata.load(), 0, 0, 0, 0, 0);
  }
}

// ---- firmware functions ----

uint64_t hle_cellSysutilRegisterCallback(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t,
                                         uint64_t, uint64_t) {
  int32_t slot = int32_t(r3);
  uint32_t fn = uint32_t(r4);
  std::printf("[cellSysutil] RegisterCallback(slot=%d, func=0x%08X)\n", slot, fn);
  // Compared unsigned, so a slot of -1 is refused along with 4 and above.
  if (uint32_t(r3) > 3) return lv2_err(CELL_SYSUTIL_ERROR_NUM);
  callback_slot& s = g_slots[r3 & 3];
  // registered goes off before the other two fields change and on again after them, so a check
  // made in between finds the slot off. A function address of 0 leaves it off.
  s.registered = 0;
  s.fn = fn;
  s.userdata = fn ? uint32_t(r5) : 0;
  s.registered = fn != 0;
  return 0;
}
TW_HLE_MAIN(cellSysutilRegisterCallback, hle_cellSysutilRegisterCallback);

uint64_t hle_cellSysutilUnregisterCallback(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                           uint64_t) {
  std::printf("[cellSysutil] UnregisterCallback(slot=%d)\n", int32_t(r3));
  if (uint32_t(r3) > 3) return lv2_err(CELL_SYSUTIL_ERROR_NUM);
  callback_slot& s = g_slots[r3 & 3];
  s.registered = 0;
  s.fn = 0;
  s.userdata = 0;
  return 0;
}
TW_HLE_MAIN(cellSysutilUnregisterCallback, hle_cellSysutilUnregisterCallback);

uint64_t hle_cellSysutilCheckCallback(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                      uint64_t) {
  sysutil_pump();
  return 0;
}
TW_HLE_MAIN(cellSysutilCheckCallback, hle_cellSysutilCheckCallback);

// The runtime entry points as guest rows: guest words in.
uint64_t hle_cellSysutilQueueEvent(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t) {
  cellSysutilQueueEvent(uint32_t(r3), uint32_t(r4), uint32_t(r5));
  return 0;
}
TW_HLE_MAIN(cellSysutilQueueEvent, hle_cellSysutilQueueEvent);

uint64_t hle_cellSysutilQueueGuestCallbackArgs(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t,
                                               uint64_t, uint64_t) {
  uint64_t args[8] = {};
  uint32_t ea = uint32_t(r4);
  if (ea) {
    // Eight arguments of 8 bytes make 64. An argument address of 0 is allowed and queues zeros.
    if (!guest_range_ok(ea, 64)) return lv2_err(CELL_EFAULT);
    for (int i = 0; i < 8; i++) args[i] = guest_read64(ea + 8 * i);
  }
  return lv2_err(cellSysutilQueueGuestCallbackArgs(uint32_t(r3), args));
}
TW_HLE_MAIN(cellSysutilQueueGuestCallbackArgs, hle_cellSysutilQueueGuestCallbackArgs);

uint64_t hle_cellSysutilQueueGuestCallback(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t,
                                           uint64_t, uint64_t) {
  return lv2_err(cellSysutilQueueGuestCallback(uint32_t(r3), r4, r5));
}
TW_HLE_MAIN(cellSysutilQueueGuestCallback, hle_cellSysutilQueueGuestCallback);

uint64_t hle_cellSysutil_pump_seen(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  return cellSysutil_pump_seen();
}
TW_HLE_MAIN(cellSysutil_pump_seen, hle_cellSysutil_pump_seen);

// ---- system parameters ----

namespace {
struct lang_code {
  const char* code;
  int32_t value;
};
// The codes must be lower case, since code_value lowers only the text it compares with them.
// Several codes may share a value, as "en" and "en-us" do.
const lang_code kLanguages[] = {{"ja", 0},     {"en", 1},     {"en-us", 1}, {"fr", 2},  {"es", 3},  {"de", 4},
                                {"it", 5},     {"nl", 6},     {"pt", 7},    {"pt-pt", 7}, {"ru", 8}, {"ko", 9},
                                {"zh-t", 10},  {"zh-s", 11},  {"fi", 12},   {"sv", 13}, {"da", 14}, {"no", 15},
                                {"pl", 16},    {"pt-br", 17}, {"en-gb", 18}, {"tr", 19}};

// Compares the whole code without regard to case: "PT-BR" gives 17, and "pt-b" matches nothing.
// *out is untouched when there is no match.
bool code_value(const std::string& text, int32_t* out) {
  for (const lang_code& l : kLanguages) {
    if (text.size() != std::strlen(l.code)) continue;
    bool eq = true;
    for (size_t i = 0; i < text.size() && eq; i++)
      eq = std::tolower(static_cast<unsigned char>(text[i])) == l.code[i];
    if (eq) {
      *out = l.value;
      return true;
    }
  }
  return false;
}

// The host's (language, region) as a code of the table; empty when it has none.
std::string host_code(const std::string& lang, const std::string& region) {
  auto in = [&](std::initializer_list<const char*> set) {
    for (const char* r : set)
      if (region == r) return true;
    return false;
  };
  // The region decides only for Chinese, English and Portuguese: zh with HK gives zh-t (10), en
  // with AU gives en-gb (18), pt with BR gives pt-br (17). An unknown or empty region takes the
  // general form.
  if (lang == "zh") return in({"TW", "HK", "MO"}) ? "zh-t" : "zh-s";
  if (lang == "en") return in({"GB", "AU", "NZ", "IE", "ZA", "IN"}) ? "en-gb" : "en";
  if (lang == "pt") return region == "BR" ? "pt-br" : "pt";
  if (lang == "nb" || lang == "nn") return "no";
  for (const char* l : {"da", "de", "es", "fi", "fr", "it", "ja", "ko", "nl", "no", "pl", "ru", "sv", "tr"})
    if (lang == l) return l;
  return "";
}

// The caller holds g_language_lock. English is set first and stands unless a later step finds
// something better. A non-empty PS3_LANG that is not recognised keeps English and does not fall
// back to the host's locale.
void decide_language() {
  g_language = 1;
  const char* source = "default";
  const char* env = env_str("PS3_LANG");
  if (env && *env) {
    source = "PS3_LANG";
    std::string t = env;
    // At most nine digits, so atoi cannot overflow an int. Numbers below 20 are taken as they are;
    // "25" goes on to the code table, matches nothing and leaves English.
    bool digits = t.size() <= 9 && t.find_first_not_of("0123456789") == std::string::npos;
    int32_t v;
    if (digits && std::atoi(t.c_str()) < 20) g_language = std::atoi(t.c_str());
    else if (code_value(t, &v)) g_language = v;
    else std::printf("[cellSysutil] PS3_LANG=%s not recognised, using English\n", env);
  } else {
    std::string lang, region;
    int32_t v;
    if (host_message_locale(&lang, &region) && code_value(host_code(lang, region), &v)) {
      g_language = v;
      source = "host";
    }
  }
  std::printf("[cellSysutil] system language %d (%s)\n", g_language, source);
}
}  // namespace

int32_t sysutil_system_language() {
  std::lock_guard<std::mutex> l(g_language_lock);
  // Decided once under the lock, so threads asking at the same time get the same answer and the
  // choice is logged once.
  if (g_language < 0) decide_language();
  return g_language;
}

uint64_t hle_cellSysutilGetSystemParamInt(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t,
                                          uint64_t, uint64_t) {
  uint32_t id = uint32_t(r3), out = uint32_t(r4);
  if (!out) return lv2_err(CELL_SYSUTIL_ERROR_VALUE);
  uint32_t v = 0;
  switch (id) {
    case 0x111: v = uint32_t(sysutil_system_language()); break;
    case 0x112: case 0x141: case 0x152: v = 1; break;
    case 0x114: case 0x115: case 0x116: case 0x117: case 0x121: case 0x123: case 0x151: case 0x153: case 0x156:
      v = 0;
      break;
    // An unknown id is logged and still succeeds, with 0 written as its value.
    default: std::printf("[cellSysutil] GetSystemParamInt: unknown id 0x%04X\n", id);
  }
  if (guest_range_ok(out, 4)) guest_write32(out, v);
  return 0;
}
TW_HLE_MAIN(cellSysutilGetSystemParamInt, hle_cellSysutilGetSystemParamInt);

uint64_t hle_cellSysutilGetSystemParamString(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t,
                                             uint64_t, uint64_t) {
  uint32_t id = uint32_t(r3), buf = uint32_t(r4), size = uint32_t(r5);
  if (!buf || !size) return lv2_err(CELL_SYSUTIL_ERROR_VALUE);
  std::string text;
  if (id == 0x113) text = "tarnwheel_user";
  else if (id == 0x131) text = "User";
  else std::printf("[cellSysutil] GetSystemParamString: unknown id 0x%04X\n", id);
  // An unknown id leaves text empty, so the guest gets an empty string and success.
  put_text(buf, text, size);
  return 0;
}
TW_HLE_MAIN(cellSysutilGetSystemParamString, hle_cellSysutilGetSystemParamString);

// ---- background music, settings dialog, meeting ----

uint64_t hle_cellSysutilEnableBgmPlayback(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                          uint64_t) {
  std::printf("[cellSysutil] EnableBgmPlayback()\n");
  return 0;
}
TW_HLE_MAIN(cellSysutilEnableBgmPlayback, hle_cellSysutilEnableBgmPlayback);

uint64_t hle_cellSysutilDisableBgmPlayback(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                           uint64_t) {
  std::printf("[cellSysutil] DisableBgmPlayback()\n");
  return 0;
}
TW_HLE_MAIN(cellSysutilDisableBgmPlayback, hle_cellSysutilDisableBgmPlayback);

uint64_t hle_cellSysutilGetBgmPlaybackStatus(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                             uint64_t, uint64_t) {
  if (!uint32_t(r3)) return lv2_err(CELL_SYSUTIL_ERROR_VALUE);
  guest_fill(uint32_t(r3), 0, 40);
  return 0;
}
TW_HLE_MAIN(cellSysutilGetBgmPlaybackStatus, hle_cellSysutilGetBgmPlaybackStatus);

uint64_t hle_cellSysutilSetBgmPlaybackExtraParam(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                                 uint64_t, uint64_t) {
  std::printf("[cellSysutil] SetBgmPlaybackExtraParam()\n");
  return 0;
}
TW_HLE_MAIN(cellSysutilSetBgmPlaybackExtraParam, hle_cellSysutilSetBgmPlaybackExtraParam);

uint64_t hle_cellSysutilEnableBgmPlaybackEx(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                            uint64_t) {
  std::printf("[cellSysutil] EnableBgmPlaybackEx(%d)\n", int32_t(r3));
  return 0;
}
TW_HLE_MAIN(cellSysutilEnableBgmPlaybackEx, hle_cellSysutilEnableBgmPlaybackEx);

uint64_t hle_cellSysutilDisableBgmPlaybackEx(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                             uint64_t) {
  std::printf("[cellSysutil] DisableBgmPlaybackEx()\n");
  return 0;
}
TW_HLE_MAIN(cellSysutilDisableBgmPlaybackEx, hle_cellSysutilDisableBgmPlaybackEx);

uint64_t hle_cellSysutilIsMeetingApp(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                     uint64_t) {
  return 0;
}
TW_HLE_MAIN(cellSysutilIsMeetingApp, hle_cellSysutilIsMeetingApp);

uint64_t hle_cellSysconfOpen(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                             uint64_t) {
  uint32_t fn = uint32_t(r4);
  std::printf("[cellSysutil] SysconfOpen(type=%u, func=0x%08X) -> closed\n", uint32_t(r3), fn);
  // Queued rather than called here, so the guest function runs from a later pump and not inside
  // this call.
  if (fn) cellSysutilQueueGuestCallback(fn, 0, uint32_t(r5));  // as if closed at once
  return 0;
}
TW_HLE_MAIN(cellSysconfOpen, hle_cellSysconfOpen);

uint64_t hle_cellSysconfAbort(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  std::printf("[cellSysutil] SysconfAbort()\n");
  return 0;
}
TW_HLE_MAIN(cellSysconfAbort, hle_cellSysconfAbort);

// ---- system cache ----

uint64_t hle_cellSysCacheMount(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  uint32_t param = uint32_t(r3);
  if (!param) return lv2_err(CELL_EINVAL);
  std::string id = guest_read_string(param, 32);
  std::printf("[cellSysutil] SysCacheMount(id='%s')\n", id.c_str());
  std::string path = "/dev_hdd1/cache/" + id;
  {
    std::lock_guard<std::mutex> l(g_cache_lock);
    g_cache_path = path.substr(0, 1054);
  }
  // The id fills the first 32 bytes of the parameter block and the path goes in the 136 after it.
  // The prefix has 16 characters, so even a 32-character id makes 48 and the path is not cut.
  put_text(param + 32, path, 136);
  const char* root = env_str("PS3_HDD1_ROOT");
  // The id becomes a directory name: a name that is not a single component gets none.
  if (root && *root && vfs_name_ok(id)) {
    vfs_mkdirs(vfs_under(root, {"cache"}));
    std::string text = std::string(root) + "/cache/" + id;
    host_fs_status st = vfs_mkdir(vfs_under(root, {"cache", id}));
    // An existing directory counts as ready. A host failure is only logged, and the guest still
    // gets success.
    if (st != host_fs_status::ok && st != host_fs_status::exists)
      std::printf("[cellSysutil] SysCacheMount: host cache dir %s NOT created (errno=%d)\n", text.c_str(),
                  int(st));
    else std::printf("[cellSysutil] SysCacheMount: host cache dir %s ready\n", text.c_str());
  }
  return 0;
}
TW_HLE_MAIN(cellSysCacheMount, hle_cellSysCacheMount);

uint64_t hle_cellSysCacheClear(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  std::printf("[cellSysutil] SysCacheClear()\n");
  std::lock_guard<std::mutex> l(g_cache_lock);
  g_cache_path.clear();
  return 0;
}
TW_HLE_MAIN(cellSysCacheClear, hle_cellSysCacheClear);

// ---- disc game ----

uint64_t hle_cellDiscGameGetBootDiscInfo(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                         uint64_t) {
  uint32_t param = uint32_t(r3);
  std::printf("[cellSysutil] DiscGameGetBootDiscInfo(param=0x%08X)\n", param);
  std::string id;
  if (param) {
    const char* t = cellGame_get_title_id();
    // Nine characters and a NUL fill the 10-byte field. The id is written before the boot test, so
    // the guest gets it even when the answer is NOT_DISCBOOT.
    id = t && *t ? std::string(t).substr(0, 9) : "GAME00000";
    put_text(param, id, 10);
  }
  int v = g_discgame_boot.load();
  if (v < 0) {
    const char* e = env_str("PS3_DISCGAME_BOOT");
    // Unset means a disc boot. atoi gives 0 for text that is not a number, which selects
    // NOT_DISCBOOT.
    v = e ? std::atoi(e) : 1;
    g_discgame_boot = v;
  }
  if (v == 0) {
    std::printf("[cellSysutil]   -> NOT_DISCBOOT\n");
    return lv2_err(CELL_DISCGAME_ERROR_NOT_DISCBOOT);
  }
  std::printf("[cellSysutil]   -> disc boot, titleId='%s'\n", id.c_str());
  return 0;
}
TW_HLE_MAIN(cellDiscGameGetBootDiscInfo, hle_cellDiscGameGetBootDiscInfo);

uint64_t hle_cellDiscGameRegisterDiscChangeCallback(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t,
                                                    uint64_t, uint64_t) {
  std::printf("[cellSysutil] DiscGameRegisterDiscChangeCallback()\n");
  std::lock_guard<std::mutex> l(g_cache_lock);
  g_disc_change_fn = uint32_t(r3);
  g_disc_change_arg = uint32_t(r4);
  return 0;
}
TW_HLE_MAIN(cellDiscGameRegisterDiscChangeCallback, hle_cellDiscGameRegisterDiscChangeCallback);

uint64_t hle_cellDiscGameUnregisterDiscChangeCallback(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                                      uint64_t, uint64_t) {
  std::printf("[cellSysutil] DiscGameUnregisterDiscChangeCallback()\n");
  return 0;
}
TW_HLE_MAIN(cellDiscGameUnregisterDiscChangeCallback, hle_cellDiscGameUnregisterDiscChangeCallback);

// ---- quit ----

namespace {
[[noreturn]] void quit_exit() { process_exit(0); }

void sysutil_quit_thread(void*) {
  const char* g = env_str("PS3_QUIT_GRACE_MS");
  // Unset or empty gives 3000 ms, and a negative value means no wait.
  int grace = g && *g ? std::atoi(g) : 3000;
  if (grace < 0) grace = 0;
  int count = 0;
  for (uint32_t i = 0; i < kSysutilSlots; i++) {
    callback_slot& s = g_slots[i];
    uint32_t fn = s.fn.load();
    if (!s.registered.load() || !fn) continue;
    // The order is that of a pumped event: status, param, userdata. The request goes into the
    // FIFO, so the game sees it when one of its threads next pumps.
    const uint64_t args[8] = {CELL_SYSUTIL_REQUEST_EXITGAME, 0, s.userdata.load(), 0, 0, 0, 0, 0};
    cellSysutilQueueGuestCallbackArgs(fn, args);
    count++;
  }
  std::printf("[quit] REQUEST_EXITGAME to %d sysutil callback(s); waiting up to %d ms for the game\n", count, grace);
  std::fflush(stdout);
  // The game's own exit ends the process meanwhile.
  for (int waited = 0; waited < grace; waited += 50) host_sleep_ms(uint32_t(std::min(50, grace - waited)));
  // By now the grace time has passed in steps of 50 ms with a shorter last one: 120 ms is slept as
  // 50, 50 and 20.
  int steps = 0;
  // Gives a directory operation up to 200 steps of 50 ms, 10 seconds, so that the exit does not
  // cut a save short. After that the process ends even if the count is still above 0.
  while (savedata_busy.load() != 0 && steps < 200) {
    host_sleep_ms(50);
    g_quit_save_steps = uint32_t(++steps);
  }
  bool busy = savedata_busy.load() != 0;
  std::printf("[quit] the game did not exit on its own; ending it (save in flight: %s, waited %d ms) -> exit 0\n",
              busy ? "yes, gave up" : "no", steps * 50);
  quit_exit();
}
}  // namespace

void sysutil_request_quit(const char* reason) {
  // Only the first request goes on; later ones return at once, so there is one quit thread and one
  // exit request per slot.
  if (g_quit_requested.exchange(1)) return;
  std::printf("[quit] requested (%s)\n", reason ? reason : "host");
  std::fflush(stdout);
  host_thread* t = host_thread_start(sysutil_quit_thread, nullptr, 0, "sysutil quit");
  // Without a thread there is nobody to wait, so the process ends at once with no grace time.
  // quit_exit does not return, so the detach below always has a thread.
  if (!t) quit_exit();
  host_thread_detach(t);
}

bool sysutil_quit_signals_install() { return host_quit_signals_watch(sysutil_request_quit); }

uint32_t sysutil_quit_save_wait_steps() { return g_quit_save_steps.load(); }

void sysutil_fail_callback_allocs_for_tests(int n) { g_fail_callback_allocs.store(n, std::memory_order_relaxed); }

// Puts back the callback queues, slots, network hooks and cached answers. A quit once requested
// stays requested.
void sysutil_reset_for_tests() {
  g_fail_callback_allocs.store(0, std::memory_order_relaxed);
  for (callback_slot& s : g_slots) s.fn = s.userdata = s.registered = 0;
  {
    std::lock_guard<std::mutex> l(g_ring_lock);
    g_ring_read = g_ring_write = 0;
  }
  {
    std::lock_guard<std::mutex> l(g_fifo_lock);
    // Callbacks still queued are freed without being called.
    while (g_fifo_head) {
      fifo_node* n = g_fifo_head;
      g_fifo_head = n->next;
      delete n;
    }
    g_fifo_tail = nullptr;
  }
  g_pump_seen = 0;
  g_discgame_boot = -1;
  g_sysutil_net = {};
  std::lock_guard<std::mutex> l(g_language_lock);
  g_language = -1;
}
