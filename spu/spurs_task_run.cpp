// SPURS task runs: an SPU ELF handed over by a taskset (or another dispatcher) is
// matched by its fingerprint with a lifted image and run on a "spu job" thread of
// its own, in a private local store that holds the ELF's segments and the taskset
// context that task code reads (its taskset, instance, id, arguments and the system
// call entry). When a task's run ends, its taskset starts its next ready tasks.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "core/env.h"
#include "core/guest_mem.h"
#include "core/report.h"
#include "core/resv.h"
#include "host/thread.h"
#include "host/time.h"
#include "kernel/event.h"
#include "spu/spu_mfc.h"
#include "spu/spu_registry.h"
#include "spu/spu_runtime.h"
#include "spu/spurs.h"
#include "spu/spurs_taskset.h"

void spurs_serial_enter();
void spurs_serial_leave();

using namespace spurs_guest;

namespace {
// 256 MiB of stack reservation: the context and the lifted code's frames live there.
constexpr size_t kTaskStack = size_t(256) << 20;
constexpr size_t kTaskFaultStack = 0x40000;
constexpr uint32_t kPersistRows = 24;

struct spu_async_job {
  const uint8_t* bytes;
  uint32_t size;
  uint32_t owner;
  spu_fn entry;
  int32_t image;
  uint32_t args[4];
  bool args_valid;
  uint32_t taskset;
  uint32_t task;
};

std::atomic<uint32_t> g_alive{0};

const env_cached_flag sw_persist{"KSW_PERSIST_LS", 0};
const env_cached_flag sw_no_taskset{"KSW_NO_TASKSET", 0};
const env_cached_flag sw_ctx_log{"SPU_CTX_LOG", 0};
const env_cached_flag sw_trace{"SPURS_TASKSET_TRACE", 0};
const env_cached<uint32_t> sw_delay{[] { return env_u32("KSW_TASK_DELAY", 0); }};

// Up to n hexadecimal words (with or without 0x) separated by commas, colons or
// blanks; answers how many were read.
int hex_words(const char* v, uint32_t* out, int n) {
  int k = 0;
  while (v && *v && k < n) {
    while (*v == ',' || *v == ':' || *v == ' ') v++;
    if (!*v) break;
    char* end = nullptr;
    unsigned long long w = std::strtoull(v, &end, 16);
    if (end == v) break;
    out[k++] = uint32_t(w);
    v = end;
  }
  return k;
}

// Switches that serve earlier titles' images 22 (a middleware task), 23 (its taskset
// policy module) and 3.
struct cri_switches {
  bool taskset, no_ctx, minimal, resume, wake, real_policy, policy_ctx;
  int lspat_n, g1ctx_n;
  uint32_t lspat[4], g1ctx[2];
};
const env_cached<cri_switches> sw_cri{[] {
  cri_switches s{};
  s.taskset = env_set("QOWR_CRI_TASKSET");
  s.no_ctx = env_set("QOWR_NO_CRI_CTX");
  s.minimal = env_set("QOWR_MINIMAL_CTX");
  s.resume = env_set("QOWR_CRI_RESUME");
  s.wake = env_set("QOWR_CRI_WAKE");
  s.real_policy = env_set("KSW_REAL_POLICY");
  s.policy_ctx = env_set("KSW_POLICY_CTX");
  s.lspat_n = hex_words(env_str("QOWR_G1_LSPAT"), s.lspat, 4);
  s.g1ctx_n = hex_words(env_str("QOWR_G1_CTX"), s.g1ctx, 2);
  return s;
}};
// The firmware's taskset policy module as image 22's path loads it.
constexpr uint32_t kCriPolicyEa = 0x30023680, kCriPolicySize = 8704, kCriPolicyLs = 0xA00;
constexpr uint32_t kCriNoSpurs = 0x40009D00;
constexpr uint32_t kCriResumeRuns = 400, kCriResumeGapMs = 3;

struct persist_row {
  uint32_t taskset = 0, task = 0;
  std::unique_ptr<uint8_t[]> ls;
  bool loaded = false;
  std::mutex lock;
};
struct persist_table {
  std::mutex lock;
  persist_row rows[kPersistRows];
  uint32_t used = 0;
};
persist_table& persist() {
  static persist_table* t = new persist_table;
  return *t;
}
// The row of (taskset, task), claimed in row order; null when the table is full.
persist_row* persist_row_of(uint32_t taskset, uint32_t task) {
  persist_table& p = persist();
  std::lock_guard<std::mutex> g(p.lock);
  for (uint32_t i = 0; i < p.used; i++)
    if (p.rows[i].taskset == taskset && p.rows[i].task == task) return &p.rows[i];
  if (p.used == kPersistRows) return nullptr;
  persist_row& r = p.rows[p.used++];
  r.taskset = taskset;
  r.task = task;
  return &r;
}

void put_be32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
}
uint32_t be32_at(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

void dump_miss(uint64_t fp, const uint8_t* bytes, uint32_t size) {
  const char* dir = env_str("SPU_DUMP_MISS");
  if (!dir || !*dir) return;
  static std::mutex lock;
  static uint64_t seen[64];
  static uint32_t n = 0;
  std::lock_guard<std::mutex> g(lock);
  for (uint32_t i = 0; i < n; i++)
    if (seen[i] == fp) return;
  if (n == 64) return;
  seen[n++] = fp;
  char path[512];
  std::snprintf(path, sizeof path, "%s/spujob_%016llX_%u.bin", dir, (unsigned long long)fp, size);
  if (std::FILE* f = std::fopen(path, "wb")) {
    std::fwrite(bytes, 1, size, f);
    std::fclose(f);
    std::fprintf(stderr, "[spu_workload] wrote %s\n", path);
  }
}

// The first dispatch with an owner: eight words at +0xCC0 of the first five words of
// the owner block, each a candidate context buffer.
void dump_ctxbuf_candidates(uint32_t owner) {
  static std::atomic<bool> done{false};
  if (!owner || !guest_range_ok(owner, 20) || done.exchange(true)) return;
  for (uint32_t i = 0; i < 5; i++) {
    uint32_t cand = g32(owner + 4 * i);
    char label[64];
    std::snprintf(label, sizeof label, "[ctxbuf cand 0x%08X +0xCC0]:", cand);
    spurs_dump_words(label, cand + 0xCC0u, 8);
  }
}

// Image 3: its 256-byte work descriptor, and four words at each address in it.
void dump_work_descriptor(uint32_t owner) {
  static report_cap cap{4};
  if (!owner || !guest_range_ok(owner, 256) || !cap.take()) return;
  char label[64];
  std::snprintf(label, sizeof label, "[workdesc] image=3 descriptor 0x%08X:", owner);
  spurs_dump_words(label, owner, 64);
  for (uint32_t i = 0; i < 64; i++) {
    uint32_t w = g32(owner + 4 * i);
    if (w < 0x10000 || (w & 3) || !guest_range_ok(w, 16)) continue;
    std::fprintf(stderr, "[workdesc]   +0x%02X -> 0x%08X: %08X %08X %08X %08X\n", 4 * i, w, g32(w), g32(w + 4),
                 g32(w + 8), g32(w + 12));
  }
}

// The taskset of a job, or for a dispatch that is not a task the last one created.
uint32_t taskset_of(const spu_async_job& job) {
  uint32_t ts = job.taskset;
  if (!ts) spurs_last_task(nullptr, &ts, nullptr);
  return ts && guest_range_ok(ts, kSpursTasksetSize) ? ts : 0;
}

// Image 3 under KSW_REAL_POLICY: the taskset's bitmaps, then the real taskset policy
// module's road; without a module image of our own it answers -1 and the task runs
// the ordinary way.
void real_policy_report(const spu_async_job& job, const uint8_t* ls) {
  uint32_t ts = taskset_of(job);
  if (!ts) {
    std::fprintf(stderr, "[real-policy] image=3 task=%u: no taskset\n", job.task);
    return;
  }
  static const char* const names[6] = {"running", "ready", "pending", "enabled", "signalled", "waiting"};
  std::fprintf(stderr, "[real-policy] taskset=0x%08X task=%u", ts, job.task);
  for (uint32_t b = 0; b < 6; b++)
    std::fprintf(stderr, " %s=%08X%08X%08X%08X", names[b], g32(ts + 16 * b), g32(ts + 16 * b + 4),
                 g32(ts + 16 * b + 8), g32(ts + 16 * b + 12));
  std::fprintf(stderr, "\n");
  int rc = spurs_real_pm_run(ts, job.task, g32(ts + 0x64), g64(ts + 0x68), 0, 0, 0);
  std::fprintf(stderr, "[real-policy] taskset policy module rc=%d%s\n", rc,
               rc < 0 ? " -> the task runs the ordinary way" : "");
  if (sw_cri.get().policy_ctx) {
    if (rc < 0)
      std::fprintf(stderr, "[real-policy] context image not compared: the module built none (LS 0x27C4=0x%08X)\n",
                   be32_at(ls + kSpuTasksetMarker));
    else
      std::fprintf(stderr, "[real-policy] context image compared\n");
  }
}

// Image 22 without a context image, or with one that holds only the system-call entry.
bool cri_context_replaced(uint8_t* ls, const cri_switches& s) {
  if (s.no_ctx) return true;
  if (!s.minimal) return false;
  put_be32(ls + kSpuTasksetMarker, kSpuTasksetCall);
  return true;
}
// The numbers the switches write into image 22's context image.
void cri_context_numbers(uint8_t* ls, const cri_switches& s) {
  for (int i = 0; i < s.lspat_n; i++) put_be32(ls + 0x27A0 + 4 * i, s.lspat[i]);
  for (int i = 0; i < s.g1ctx_n; i++) put_be32(ls + 0x2798 + 4 * i, s.g1ctx[i]);
}

// QOWR_CRI_TASKSET: the firmware's taskset policy module is loaded at LS 0xA00 over a
// context image whose instance word is the CellSpurs address, and the policy module
// stub runs as image 23 in place of the task.
void cri_policy_setup(const spu_async_job& job, uint8_t* ls) {
  if (guest_range_ok(kCriPolicyEa, kCriPolicySize))
    std::memcpy(ls + kCriPolicyLs, guest_host_ptr(kCriPolicyEa), kCriPolicySize);
  uint32_t ts = taskset_of(job);
  uint32_t spurs = 0;
  if (ts) {
    spurs_task_context_image(ls, ts, job.task);
    spurs = g32(ts + 0x64);
  } else {
    put_be32(ls + kSpuTasksetMarker, kSpuTasksetCall);
  }
  put_be32(ls + 0x1C4, spurs ? spurs : kCriNoSpurs);
  static report_cap cap{8};
  if (cap.take())
    std::fprintf(stderr, "[cri-taskset] image 22 -> taskset policy module as image 23 (taskset=0x%08X spurs=0x%08X)\n",
                 ts, spurs ? spurs : kCriNoSpurs);
}

int run_once(const spu_async_job& job, spu_fn entry, int32_t image, uint8_t* ls, uint32_t pc) {
  spurs_serial_enter();
  int rc = spu_task_context_new(entry, ls, job.owner, image, 1, job.args_valid ? job.args : nullptr, pc);
  spurs_serial_leave();
  return rc;
}

// Steps 5-7 of a run: the context, the run (image 22's reruns and wake), the dump.
int run_job(const spu_async_job& job, uint8_t* ls, uint32_t pc) {
  const cri_switches& s = sw_cri.get();
  const bool cri = job.image == 22;
  spu_fn entry = job.entry;
  int32_t image = job.image;
  if (cri && s.taskset) {
    cri_policy_setup(job, ls);
    entry = spurs_taskset_pm_stub;
    image = 23;
    pc = kCriPolicyLs;
  } else if (!(cri && cri_context_replaced(ls, s)) && job.taskset && !sw_no_taskset.get()) {
    spurs_task_context_image(ls, job.taskset, job.task);
    std::fprintf(stderr, "[taskset] built SpursTasksetContext image=%d taskset=0x%08X task=%u\n", job.image,
                 job.taskset, job.task);
  }
  if (cri && !s.no_ctx) cri_context_numbers(ls, s);
  if (job.image == 3 && s.real_policy) real_policy_report(job, ls);
  int rc = run_once(job, entry, image, ls, pc);
  if (cri && s.resume) {
    uint32_t reruns = 0;
    while (reruns < kCriResumeRuns && !spu_cri_work_decoded.load(std::memory_order_acquire)) {
      host_sleep_ms(kCriResumeGapMs);
      rc = run_once(job, entry, image, ls, pc);
      reruns++;
    }
    std::fprintf(stderr, "[cri-resume] image=22 reran %u times, decoded work %s\n", reruns,
                 spu_cri_work_decoded.load(std::memory_order_acquire) ? "seen" : "not seen");
  }
  if (cri && s.wake) {
    lv2_event_flag_wake_all();
    static report_cap cap{8};
    if (cap.take()) std::fprintf(stderr, "[cri-wake] image=22 ran: every LV2 event-flag waiter woken\n");
  }
  if (const char* prefix = env_str("SPU_LS_DUMP")) {
    char path[512];
    std::snprintf(path, sizeof path, "%s_img%d.bin", prefix, job.image);
    if (std::FILE* f = std::fopen(path, "wb")) {
      bool ok = std::fwrite(ls, 1, kSpuLsSize, f) == kSpuLsSize;
      ok = std::fclose(f) == 0 && ok;
      if (ok) std::fprintf(stderr, "[spu_workload] wrote local store -> %s\n", path);
    } else {
      std::fprintf(stderr, "[spu_workload] local store dump: cannot write %s\n", path);
    }
  }
  return rc;
}

void spu_task_thread(void* arg) {
  std::unique_ptr<spu_async_job> job(static_cast<spu_async_job*>(arg));
  // Every context of this run lives in deeper frames of this thread's stack.
  const uintptr_t stack_top = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  host_thread_fault_stack(kTaskFaultStack);
  spurs_task_mark_running(job->taskset, job->task);
  persist_row* row = nullptr;
  std::unique_ptr<uint8_t[]> own;
  uint8_t* ls = nullptr;
  bool load = true;
  if (sw_persist.get() && job->taskset && job->image != 22) row = persist_row_of(job->taskset, job->task);
  if (row) {
    row->lock.lock();
    if (!row->ls) row->ls.reset(new (std::nothrow) uint8_t[kSpuLsSize]());
    static report_cap cap{24};
    if (cap.take())
      std::fprintf(stderr, "[persist-ls] taskset=0x%08X task=%u image=%d %s\n", job->taskset, job->task, job->image,
                   row->loaded ? "REUSE (state retained)" : "first load");
    ls = row->ls.get();
    load = !row->loaded;
  } else {
    own.reset(new (std::nothrow) uint8_t[kSpuLsSize]());
    ls = own.get();
  }
  uint32_t pc = 0;
  bool ran = false;
  if (ls && load && !spu_elf_load_ls(job->bytes, job->size, ls, &pc)) {
    std::fprintf(stderr, "[spu_workload] async image=%d ELF LOAD FAILED\n", job->image);
  } else if (ls) {
    if (load && row) row->loaded = true;
    if (!load) pc = be32_at(job->bytes + 24);
    if (uint32_t d = sw_delay.get()) host_sleep_ms(d * 1000);
    int rc = run_job(*job, ls, pc);
    std::fprintf(stderr, "[spu_workload] async image=%d RETURNED rc=%d (job ran to completion, did not loop)\n",
                 job->image, rc);
    ran = true;
  }
  if (ran && job->taskset) spu_task_start(job->taskset, job->task);
  if (row) row->lock.unlock();
  own.reset();
  job.reset();
  // Contexts that lived on this thread's stack leave no holder or engine behind.
  const void* lo = reinterpret_cast<const void*>(stack_top - kTaskStack);
  const void* hi = reinterpret_cast<const void*>(stack_top);
  resv_holders_drop_range(lo, hi);
  spu_mfc_engines_free_range(lo, hi);
  g_alive.fetch_sub(1, std::memory_order_acq_rel);
}

// The event queue's hooks take guest addresses; the task runtime works on host pointers.
size_t elf_extent_hook(uint32_t ea, size_t max) {
  if (!ea || !vm_base) return 0;
  uint64_t top = vm_fast_limit ? vm_fast_limit : 0x100000000ull;
  if (ea >= top) return 0;
  uint64_t n = top - ea < max ? top - ea : max;
  return guest_range_ok(ea, n) ? spu_elf_extent(guest_host_ptr(ea), size_t(n)) : 0;
}
void dispatch_async_hook(uint32_t image_ea, size_t size, uint32_t owner) {
  if (image_ea && size && size <= 0xFFFFFFFFu && guest_range_ok(image_ea, size))
    spu_dispatch_async(guest_host_ptr(image_ea), uint32_t(size), owner);
}
struct install_hooks {
  install_hooks() {
    g_spu_elf_extent = elf_extent_hook;
    g_spu_dispatch_async = dispatch_async_hook;
  }
} g_install;
}  // namespace

void spurs_dump_words(const char* label, uint32_t ea, uint32_t n) {
  if (!guest_range_ok(ea, 4ull * n)) {
    std::fprintf(stderr, "%s (outside guest memory)\n", label);
    return;
  }
  std::fprintf(stderr, "%s", label);
  for (uint32_t i = 0; i < n; i++) std::fprintf(stderr, "%s%08X", i % 8 ? " " : "\n  ", g32(ea + 4 * i));
  std::fprintf(stderr, "\n");
}

int spu_dispatch_async(const uint8_t* bytes, uint32_t size, uint32_t owner) {
  return spurs_task_dispatch(bytes, size, owner, 0, 0);
}

int spurs_task_dispatch(const uint8_t* bytes, uint32_t size, uint32_t owner, uint32_t taskset, uint32_t task) {
  if (!bytes || !size) return 0;
  uint64_t fp = spu_fingerprint_cached(bytes, size);
  int32_t image = 0;
  spu_fn entry = spu_workload_lookup(fp, &image);
  if (!entry) {
    dump_miss(fp, bytes, size);
    std::fprintf(stderr, "[spu_workload] async dispatch MISS fp=0x%016llX size=%u\n", (unsigned long long)fp, size);
    spu_workload_miss("async task", fp, size, owner);
    return 0;
  }
  auto* job = new (std::nothrow) spu_async_job{bytes, size, owner, entry, image, {}, false, taskset, task};
  if (!job) return 0;
  if (taskset) spurs_task_mark_running(taskset, task);
  if (owner && guest_range_ok(owner + 0x10, 16) && (guest_read32(owner + 0x10) >> 16) == 0x0040) {
    for (int i = 0; i < 4; i++) job->args[i] = guest_read32(owner + 0x10 + 4 * i);
    job->args_valid = true;
  }
  std::fprintf(stderr, "[spu_workload] dispatch HIT (async) fp=0x%016llX args=0x%08X image=%d -> spawning thread\n",
               (unsigned long long)fp, owner, image);
  if (sw_trace.get()) {
    dump_ctxbuf_candidates(owner);
    if (image == 3) dump_work_descriptor(owner);
  }
  g_alive.fetch_add(1, std::memory_order_acq_rel);
  host_thread* t = host_thread_start(spu_task_thread, job, kTaskStack, "spu job");
  if (!t) {
    g_alive.fetch_sub(1, std::memory_order_acq_rel);
    // The task stays in the running set, as one whose image cannot be run.
    std::fprintf(stderr, "[spu_workload] async image=%d: the \"spu job\" thread could not be started (taskset=0x%08X "
                         "task=%u) -- not run\n",
                 image, taskset, task);
    delete job;
    return 0;
  }
  host_thread_detach(t);
  return 1;
}

uint64_t spurs_task_context_image(uint8_t* ls, uint32_t taskset, uint32_t task) {
  if (!ls || !taskset || task >= kSpursTasks || !guest_range_ok(taskset, kSpursTasksetSize)) return 0;
  uint32_t info = taskset + 0x80 + 48 * task;
  std::memset(ls + 0x1C0, 0, 16);
  put_be32(ls + 0x1C4, g32(taskset + 0x64));
  std::memcpy(ls + 0x1E4, "TKTKTK", 6);
  for (uint32_t i = 0; i < 128; i++) ls[0x2700 + i] = g8(taskset + i);
  for (uint32_t i = 0; i < 32; i++) ls[0x2780 + i] = g8(info + i);
  std::memset(ls + 0x27A0, 0xFF, 16);
  put_be32(ls + 0x27B8, 0);
  put_be32(ls + 0x27BC, taskset);
  ls[0x27C0] = ls[0x27C1] = 0;
  ls[0x27C2] = 1;
  ls[0x27C3] = 0;
  put_be32(ls + 0x27C4, kSpuTasksetCall);
  put_be32(ls + 0x27CC, 0);
  put_be32(ls + 0x27D0, 0);
  put_be32(ls + 0x27D4, task);
  put_be32(ls + 0x2FB8, 0x2700);
  std::memset(ls + 0x2FC0, 0, 8);
  return g64(info + 0x10);
}

int spu_task_context_new(spu_fn entry, uint8_t* ls, uint32_t owner, int32_t image, int task, const uint32_t* args,
                         uint32_t pc) {
  if (!entry) return -1;
  // The context lives on this thread's stack (hence the task thread's reservation).
  spu_context ctx_storage;
  spu_context* ctx = &ctx_storage;
  std::memset(static_cast<void*>(ctx), 0, sizeof(spu_context));
  if (sw_ctx_log.get()) std::fprintf(stderr, "[spu-ctx] new job context %p image=%d\n", (void*)ctx, image);
  ctx->image_id = image;
  ctx->ls_ptr = ctx->ls;
  ctx->run_state = kSpuRunning;
  ctx->pc = pc & kSpuLsMask;
  std::memcpy(ctx->ls, ls, kSpuLsSize);
  ctx->gpr[1][0] = 0x3FFF0;
  bool image_ctx = be32_at(ctx->ls + kSpuTasksetMarker) == kSpuTasksetCall;
  uint32_t* r3 = ctx->gpr[3];
  if (!task) {
    r3[0] = owner;
  } else if (args) {
    for (int i = 0; i < 4; i++) r3[i] = args[i];
    if (!r3[1]) r3[1] = owner;
  } else if (image_ctx && image != 22) {
    for (int i = 0; i < 4; i++) r3[i] = be32_at(ctx->ls + 0x2780 + 4 * i);
  } else {
    r3[0] = 0x400000, r3[1] = owner, r3[2] = r3[3] = 0;
  }
  if (task && (image_ctx || image == 22) && be32_at(ctx->ls + 0x2764)) {
    uint32_t* r4 = ctx->gpr[4];
    r4[0] = be32_at(ctx->ls + 0x2768);
    r4[1] = be32_at(ctx->ls + 0x276C);
    r4[2] = be32_at(ctx->ls + 0x2760);
    r4[3] = be32_at(ctx->ls + 0x2764);
  }
  if (sw_trace.get() && image_ctx)
    std::fprintf(stderr, "[taskset] run image=%d r3=%08X %08X %08X %08X r4=%08X %08X %08X %08X\n", image, r3[0], r3[1],
                 r3[2], r3[3], ctx->gpr[4][0], ctx->gpr[4][1], ctx->gpr[4][2], ctx->gpr[4][3]);
  spu_run_lifted(entry, ctx);
  spu_ctx_release(ctx);
  std::memcpy(ls, ctx->ls, kSpuLsSize);
  return 0;
}

uint32_t spurs_task_threads_alive() { return g_alive.load(std::memory_order_acquire); }
