/*
 * Prepares the main guest thread and runs the program's entry on the calling host thread. ppu_run
 * resolves the entry descriptor, fills the start registers, has the TLS image built, lays the
 * arguments out at the top of the guest stack, and only then enters guest code. The context lives
 * in ppu_run's own frame and is published through ppu_main_context and the thread block, so both
 * are cleared on each way out. vfs_root_from_path stands apart and derives a root directory from
 * the ELF path.
 */
#include "core/ppu_run.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/elf_loader.h"
#include "core/env.h"
#include "core/func_table.h"
#include "core/guest_call.h"
#include "core/guest_mem.h"
#include "core/ppu_thread.h"
#include "core/resv.h"
#include "core/stdio_buffer.h"
#include "core/vm.h"

char vfs_root[1024] = ".";
std::atomic<ppu_context*> ppu_main_context{nullptr};
std::atomic<int64_t> ppu_recorded_exit_code{kNoExitCode};
std::atomic<host_thread*> frame_clock_handle{nullptr};
std::atomic<host_thread*> main_thread_handle{nullptr};

namespace {

constexpr uint32_t kTlsImage = 0x10F00000;
constexpr uint32_t kTlsPointer = 0x10F07000;
constexpr uint32_t kTlsBoundWithoutLimit = 0x11000000;
constexpr const char* kDefaultBootPath = "/dev_bdvd/PS3_GAME/USRDIR/EBOOT.BIN";
constexpr unsigned kMaxArgs = 31;

// The mask works only when a is a power of two: round_up(36, 16) is 51 & ~15 = 48.
uint32_t round_up(uint32_t v, uint32_t a) { return (v + a - 1) & ~(a - 1); }

// The entry's TLS image at its fixed place in the TLS window; r13 stays 0 without one.
void build_tls_image(ppu_context* ctx) {
  const ppu_tls_template_t t = ppu_tls_template;
  // The sum is taken in 64 bits so that a huge memsz cannot wrap past the check. Without a limit,
  // memsz must stay below 0x100000.
  uint64_t bound = vm_fast_limit ? vm_fast_limit : kTlsBoundWithoutLimit;
  if (t.memsz == 0 || uint64_t(kTlsImage) + t.memsz >= bound) return;
  if (!ppu_tls_image_write(kTlsImage)) return;
  ctx->gpr[13] = kTlsPointer;
  std::fprintf(stderr, "[ppu] TLS image 0x%08X (r13/TP=0x%08X)\n", kTlsImage, kTlsPointer);
}

// argv[0] is the boot path; PS3_ARGV adds its ';'-separated pieces.
unsigned collect_args(const char* args[kMaxArgs]) {
  // Static because args keeps pointers into this text after the function returns; longer input is
  // cut to 1023 characters.
  static char argv_text[1024];
  unsigned argc = 0;
  const char* boot = env_str("PS3_BOOT_PATH");
  args[argc++] = boot && *boot ? boot : kDefaultBootPath;
  const char* text = env_str("PS3_ARGV");
  if (!text || !*text) return argc;
  std::snprintf(argv_text, sizeof argv_text, "%s", text);
  char* p = argv_text;
  for (;;) {
    args[argc++] = p;
    char* semi = std::strchr(p, ';');
    if (!semi) break;
    *semi = 0;
    p = semi + 1;
    // A trailing ';' adds no argument, but an empty piece in the middle does: "a;;b" gives the
    // boot path, "a", "" and "b".
    if (!*p || argc == kMaxArgs) break;
  }
  return argc;
}

}  // namespace

bool vfs_root_from_path(const char* elf_path, char* out, unsigned out_size) {
  if (!out || out_size == 0) return false;
  std::snprintf(out, out_size, "%s", elf_path ? elf_path : "");
  for (char* c = out; *c; c++)
    if (*c == '\\') *c = '/';
  // Three parent-directory steps. Slashes that end a path or repeat are no component
  // of it; a name without a directory has the working directory as its parent, and
  // the file-system root is its own parent.
  size_t n = std::strlen(out);
  // For example "/games/X/PS3_GAME/USRDIR/EBOOT.BIN" loses the file name, then USRDIR, then
  // PS3_GAME, leaving "/games/X".
  for (int i = 0; i < 3; i++) {
    while (n > 1 && out[n - 1] == '/') n--;
    size_t cut = n;
    while (cut > 0 && out[cut - 1] != '/') cut--;
    if (cut == 0) {
      std::snprintf(out, out_size, ".");
      return true;
    }
    n = cut;
    while (n > 1 && out[n - 1] == '/') n--;
    out[n] = 0;
  }
  return true;
}

uint64_t guest_call_thunk(uint32_t opd, uint64_t a0, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4,
                          uint64_t a5, uint64_t a6, uint64_t a7) {
  return guest_call(opd, a0, a1, a2, a3, a4, a5, a6, a7);
}

int ppu_run(uint32_t entry_opd, uint32_t stack_top) {
  stdio_buffering_init();
  g_ppu_thread_entry_trampoline = ppu_thread_entry;

  // The descriptor holds two 32-bit words: the code address, then the TOC that goes into r2.
  uint32_t code = uint32_t(vm_read32(entry_opd));
  uint32_t toc = uint32_t(vm_read32(entry_opd + 4));
  ppu_fn entry = ppu_func_lookup(code);
  if (!entry) {
    std::fprintf(stderr, "[ppu] entry code 0x%08X not registered\n", code);
    return -1;
  }

  ppu_context ctx{};
  ctx.gpr[1] = stack_top;
  ctx.gpr[2] = toc;
  // The main thread's slot is taken once and kept; its id is 1 on every run.
  ppu_register_main_thread();
  ctx.tid = 1;
  ctx.gpr[7] = 1;
  ctx.gpr[8] = ppu_tls_template.addr;
  ctx.gpr[9] = ppu_tls_template.filesz;
  ctx.gpr[10] = ppu_tls_template.memsz;
  ctx.gpr[12] = 0x100000;
  ppu_main_context = &ctx;
  // Nothing may keep pointing at this frame once the run is over.
  struct main_context_release {
    ppu_context* c;
    // Set only after ppu_resv_register, so the early error returns don't unregister a context that
    // was never registered.
    bool registered = false;
    ~main_context_release() {
      if (registered) ppu_resv_unregister(c);
      if (ppu_tb.current == c) ppu_tb.current = nullptr;
      ppu_main_context = nullptr;
    }
  } release{&ctx};

  build_tls_image(&ctx);

  const char* args[kMaxArgs];
  unsigned argc = collect_args(args);
  uint32_t string_space = 0;
  size_t lens[kMaxArgs];
  for (unsigned k = 0; k < argc; k++) {
    lens[k] = std::strlen(args[k]);
    // Lengths beyond the block's limit fail its size check below.
    string_space += lens[k] >= 0x10000 ? 0x10000 : round_up(uint32_t(lens[k]) + 1, 16);
  }
  // Eight bytes per argument plus two null slots, one ending argv and one serving as an empty
  // environment list. The default path alone gives u = 32, 48 bytes of string (35 characters and a
  // terminator, rounded) and w = 208 rounded to 224.
  const uint32_t u = round_up(8 * argc + 16, 32);
  const uint32_t w = round_up(128 + u + string_space, 32);
  const uint32_t top = stack_top & ~31u;
  // Besides capping the block at 64 KiB, this keeps another 64 KiB of addresses beneath it, so top
  // - w cannot wrap.
  if (w > 0x10000 || (vm_fast_limit && top > vm_fast_limit) || uint64_t(top) < uint64_t(w) + 0x10000) {
    std::fprintf(stderr, "[ppu] invalid entry argument stack reservation\n");
    return -1;
  }
  const uint32_t base = top - w;
  for (const ppu_segment& s : ppu_loaded_segments)
    if (s.start < top && base < s.end) {
      std::fprintf(stderr, "[ppu] entry argument stack overlaps loaded image\n");
      return -1;
    }

  const uint32_t argv = base + 0x80;
  for (uint32_t off = 0; off < 0x80; off += 8) vm_write64(base + off, 0);
  uint32_t str = base + 0x80 + u;
  uint32_t str_at[kMaxArgs];
  for (unsigned k = 0; k < argc; k++) {
    str_at[k] = str;
    for (size_t i = 0; i <= lens[k]; i++) vm_write8(uint32_t(str + i), uint8_t(args[k][i]));
    // Each slot is a 64-bit guest pointer, high word first, so the zero precedes the 32-bit
    // address.
    vm_write32(argv + 8 * k, 0);
    vm_write32(argv + 8 * k + 4, str);
    str += round_up(uint32_t(lens[k]) + 1, 16);
  }
  vm_write64(argv + 8 * argc, 0);
  vm_write64(argv + 8 * argc + 8, 0);

  // The stack pointer moves from stack_top to the block's base, where the 0x80 zeroed bytes lie;
  // r5 points at the second null slot.
  ctx.gpr[1] = base;
  ctx.gpr[3] = argc;
  ctx.gpr[4] = argv;
  ctx.gpr[5] = argv + 8 * argc + 8;
  ctx.gpr[6] = 0;

  for (unsigned k = 0; k < argc; k++)
    std::fprintf(stderr, "[ppu] argv[%u] @0x%08X = \"%s\"\n", k, str_at[k], guest_read_string(str_at[k], 79).c_str());
  std::fprintf(stderr, "[ppu] argc=%u argv=0x%08X\n", argc, argv);
  std::fprintf(stderr, "[ppu] run: code 0x%08X, toc 0x%08X, sp 0x%08X\n", code, toc, uint32_t(ctx.gpr[1]));

  ppu_tb.current = &ctx;
  ppu_resv_store_read();
  ppu_resv_register(&ctx);
  release.registered = true;

  // Both endings return 0; -1 is kept for failures before guest code runs. After an unwind the
  // slot is emptied, since a function left there would be run by the next drain on this host
  // thread.
  try {
    entry(&ctx);
    ppu_drain_tail(&ctx);
  } catch (const ppu_thread_exit_unwind&) {
    // The main thread ended its own thread: the same as a return of the entry.
    ppu_tb.tail_call_slot = nullptr;
  }
  return 0;
}
