#include "core/elf_loader.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/env.h"
#include "core/guest_mem.h"
#include "core/vm.h"
#include "host/file.h"
#include "host/memory.h"
#include "host/thread.h"
#include "host/time.h"

std::vector<ppu_segment> ppu_loaded_segments;
ppu_tls_template_t ppu_tls_template;

namespace {

constexpr uint32_t kPtLoad = 1;
constexpr uint32_t kPtTls = 7;
constexpr uint64_t kPhdrBytes = 56;

uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint64_t be64(const uint8_t* p) { return uint64_t(be32(p)) << 32 | be32(p + 4); }

uint64_t guest_bound() { return vm_fast_limit ? vm_fast_limit : 0x100000000ull; }

// [off, off + n) inside a buffer of len bytes, without overflow.
bool inside(uint64_t off, uint64_t n, uint64_t len) { return off <= len && n <= len - off; }

bool is_ppu_elf(const uint8_t* head) {
  return std::memcmp(head, "\x7F" "ELF", 4) == 0 && head[4] == 2 && head[5] == 2;
}

// No image that fits the 4 GiB guest space needs a longer file; a longer one (or an
// endless stream such as a device) is refused before it exhausts host memory.
constexpr uint64_t kMaxElfBytes = 0x100000000ull;

enum class elf_read { ok, not_elf, failed };

// The header is checked as soon as it is in, so that a file that is no ELF at all is
// refused without reading (or waiting for) the rest of it.
elf_read read_elf_file(std::FILE* f, uint64_t size_hint, std::vector<uint8_t>* out) {
  uint8_t head[64];
  size_t n = std::fread(head, 1, sizeof head, f);
  if (n < sizeof head) return std::ferror(f) ? elf_read::failed : elf_read::not_elf;
  if (!is_ppu_elf(head)) return elf_read::not_elf;
  if (size_hint > kMaxElfBytes) return elf_read::failed;
  try {
    out->reserve(size_t(std::max<uint64_t>(size_hint, sizeof head)));
    out->assign(head, head + sizeof head);
    std::vector<uint8_t> chunk(65536);
    while ((n = std::fread(chunk.data(), 1, chunk.size(), f)) > 0) {
      if (n > kMaxElfBytes - out->size()) return elf_read::failed;
      out->insert(out->end(), chunk.data(), chunk.data() + n);
    }
  } catch (const std::bad_alloc&) {
    return elf_read::failed;
  }
  return std::ferror(f) ? elf_read::failed : elf_read::ok;
}

// Zero-fills guest bytes. Granules that were never committed are zero already;
// touching them would commit memory for nothing (a large BSS stays uncommitted), and
// they are stepped over a whole record word at a time, so that a header table that
// repeats one huge BSS many times costs little.
void zero_guest(uint64_t ea, uint64_t n) {
  while (n) {
    uint64_t skip = guest_first_committed(uint32_t(ea), n);
    if (skip >= n) return;
    ea += skip;
    n -= skip;
    uint64_t granule_end = (ea | (kHostGranule - 1)) + 1;
    uint64_t piece = std::min(n, granule_end - ea);
    std::memset(vm_base + ea, 0, size_t(piece));
    ea += piece;
    n -= piece;
  }
}

// Diagnostic holders ------------------------------------------------------------

struct poke_entry {
  uint32_t addr;
  uint32_t value;
};
struct poke_list {
  poke_entry e[8];
  int count = 0;
  uint32_t after_ms = 0;
};

// "addr[:]value" pairs, hexadecimal, separated by ',' or ' '.
int parse_pokes(const char* s, poke_entry* out, int max) {
  int n = 0;
  while (*s && n < max) {
    while (*s == ',' || *s == ' ') s++;
    if (!*s) break;
    char* end;
    unsigned long long a = std::strtoull(s, &end, 16);
    if (end == s) break;
    s = end;
    if (*s == ':') s++;
    while (*s == ' ') s++;
    unsigned long long v = std::strtoull(s, &end, 16);
    if (end == s) break;
    s = end;
    out[n++] = {uint32_t(a), uint32_t(v)};
  }
  return n;
}

void poke8_loop(void* arg) {
  auto* l = static_cast<poke_list*>(arg);
  if (l->after_ms) host_sleep_ms(l->after_ms);
  for (;;) {
    for (int i = 0; i < l->count; i++) vm_base[l->e[i].addr] = uint8_t(l->e[i].value);
    host_sleep_ms(2);
  }
}

void poke32_loop(void* arg) {
  auto* l = static_cast<poke_list*>(arg);
  if (l->after_ms) host_sleep_ms(l->after_ms);
  for (;;) {
    for (int i = 0; i < l->count; i++) {
      uint32_t a = l->e[i].addr;
      if (vm_fast_limit && uint64_t(a) + 4 > vm_fast_limit) continue;
      vm_write32(a, l->e[i].value);
    }
    host_sleep_ms(2);
  }
}

struct keep_range {
  uint32_t addr;
  uint32_t len;
  uint8_t* copy;
};

void keep_loop(void* arg) {
  auto* k = static_cast<keep_range*>(arg);
  int reported = 0;
  for (;;) {
    host_sleep_ms(2);
    if (std::memcmp(vm_base + k->addr, k->copy, k->len) != 0) {
      std::memcpy(vm_base + k->addr, k->copy, k->len);
      if (reported < 8) {
        reported++;
        std::fprintf(stderr, "[keep] restored 0x%08X%c", k->addr, '\n');
      }
    }
  }
}

void start_holder(host_thread_fn fn, void* arg, const char* description) {
  if (host_thread* t = host_thread_start(fn, arg, 256 * 1024, description)) host_thread_detach(t);
}

void start_pokes(const char* name, bool bytes) {
  const char* s = env_str(name);
  if (!s || !*s) return;
  // Lives for the rest of the run, like the thread that reads it.
  auto* l = new poke_list;
  poke_entry parsed[8];
  int n = parse_pokes(s, parsed, 8);
  for (int i = 0; i < n; i++) {
    uint32_t width = bytes ? 1 : 4;
    if (bytes) parsed[i].value &= 0xFF;
    std::fprintf(stderr, bytes ? "[poke8] holding 0x%08X = 0x%02X%c" : "[poke] holding 0x%08X = 0x%X%c",
                 parsed[i].addr, parsed[i].value, '\n');
    // Byte pokes store straight into memory: keep them inside a non-zero bound.
    if (bytes && vm_fast_limit && uint64_t(parsed[i].addr) + width > vm_fast_limit) continue;
    guest_commit_range(parsed[i].addr, width);
    l->e[l->count++] = parsed[i];
  }
  l->after_ms = env_u32("PPU_POKE_AFTER_MS", 0);
  start_holder(bytes ? poke8_loop : poke32_loop, l, bytes ? "ppu poke8" : "ppu poke");
}

void start_keep() {
  const char* s = env_str("PPU_KEEP_EA");
  if (!s || !*s) return;
  char* end;
  uint64_t addr = std::strtoull(s, &end, 16);
  if (end == s) return;
  uint64_t len = 4096;
  if (*end == ':') {
    const char* l = end + 1;
    bool hex = l[0] == '0' && (l[1] == 'x' || l[1] == 'X');
    char* lend;
    len = std::strtoull(hex ? l + 2 : l, &lend, hex ? 16 : 10);
  }
  if (len == 0 || addr > 0xFFFFFFFFull || len > guest_bound() - std::min(addr, guest_bound())) return;
  if (!guest_commit_range(uint32_t(addr), len)) return;
  auto* k = new (std::nothrow) keep_range{uint32_t(addr), uint32_t(len), new (std::nothrow) uint8_t[len]};
  if (!k || !k->copy) return;
  std::memcpy(k->copy, vm_base + addr, size_t(len));
  std::fprintf(stderr, "[keep] snapshotting 0x%08X..0x%08X and restoring it%c", uint32_t(addr),
               uint32_t(addr + len), '\n');
  start_holder(keep_loop, k, "ppu keep");
}

void start_diagnostics() {
  if (env_nonempty("PPU_GUARD_EA")) vm_guardpage_arm(uint32_t(env_hex("PPU_GUARD_EA", 0)));
  start_pokes("PPU_POKE8", true);
  start_pokes("PPU_POKE", false);
  start_keep();
}

}  // namespace

bool ppu_tls_image_write(uint32_t dst) {
  const ppu_tls_template_t t = ppu_tls_template;
  if (!guest_range_ok(dst, t.memsz)) return false;
  // The header's sizes are the file's word: the copy goes through a small buffer, so
  // no host allocation follows them.
  const uint64_t top = guest_bound();
  uint64_t n = std::min<uint64_t>(t.filesz, t.memsz);
  n = t.addr < top ? std::min<uint64_t>(n, top - t.addr) : 0;
  uint8_t buf[4096];
  for (uint64_t off = 0; off < n; off += sizeof buf) {
    size_t chunk = size_t(std::min<uint64_t>(sizeof buf, n - off));
    if (!guest_read_bytes(uint32_t(t.addr + off), buf, chunk)) std::memset(buf, 0, chunk);
    guest_write_bytes(uint32_t(dst + off), buf, chunk);
  }
  guest_fill(uint32_t(dst + n), 0, size_t(t.memsz - n));
  return true;
}

uint64_t ppu_loaded_extent_query(uint64_t start, uint64_t end) {
  uint64_t top = start;
  for (const ppu_segment& s : ppu_loaded_segments)
    if (s.start < end && start < s.end) top = std::max(top, s.end);
  return top;
}

uint64_t (*guest_addr_alloc_hook)(uint64_t, uint64_t) = nullptr;
void guest_addr_alloc_hook_set(uint64_t (*q)(uint64_t, uint64_t)) {
  __atomic_store_n(&guest_addr_alloc_hook, q, __ATOMIC_RELEASE);
}

uint32_t ppu_load_elf(const char* path) {
  uint64_t size_hint = 0;
  std::string why;
  std::FILE* f = host_open_regular_file(path, &size_hint, &why);
  if (!f) {
    std::fprintf(stderr, "[ppu] cannot open %s: %s\n", path, why.c_str());
    return 0;
  }
  std::vector<uint8_t> file;
  elf_read r = vm_base ? read_elf_file(f, size_hint, &file) : elf_read::failed;
  std::fclose(f);
  if (r == elf_read::not_elf) {
    std::fprintf(stderr, "[ppu] not a 64-bit big-endian ELF\n");
    return 0;
  }
  if (r != elf_read::ok) return 0;

  const uint8_t* d = file.data();
  const uint64_t len = file.size();
  const uint64_t entry = be64(d + 24);
  const uint64_t phoff = be64(d + 32);
  const uint16_t phentsize = be16(d + 54);
  const uint16_t phnum = be16(d + 56);

  ppu_loaded_segments.clear();
  ppu_tls_template = {};
  guest_addr_alloc_hook_set(ppu_loaded_extent_query);

  const uint64_t bound = guest_bound();
  int loaded = 0;
  for (unsigned i = 0; i < phnum; i++) {
    // phoff is file data: the header's place is checked without wrapping.
    uint64_t step = uint64_t(i) * phentsize;
    if (phoff > len || step > len - phoff || !inside(phoff + step, kPhdrBytes, len)) break;
    const uint8_t* ph = d + phoff + step;
    uint32_t type = be32(ph);
    uint64_t offset = be64(ph + 8), vaddr = be64(ph + 16), filesz = be64(ph + 32), memsz = be64(ph + 40);

    if (type == kPtLoad && memsz != 0) {
      if (!inside(offset, filesz, len)) {
        std::fprintf(stderr, "[ppu] segment %u file range 0x%llX+0x%llX exceeds ELF (0x%llX), skipped\n", i,
                     (unsigned long long)offset, (unsigned long long)filesz, (unsigned long long)len);
        continue;
      }
      // A file size above the memory size still lands in guest memory: the range
      // checked and recorded is the larger of the two.
      uint64_t span = std::max(filesz, memsz);
      if (!inside(vaddr, span, bound)) {
        std::fprintf(stderr, "[ppu] segment %u vaddr 0x%llX+0x%llX exceeds VM (0x%llX), skipped\n", i,
                     (unsigned long long)vaddr, (unsigned long long)span, (unsigned long long)bound);
        continue;
      }
      if (filesz) {
        if (!guest_commit_range(uint32_t(vaddr), filesz)) {
          std::fprintf(stderr, "[ppu] segment %u vaddr 0x%llX+0x%llX cannot be committed, skipped\n", i,
                       (unsigned long long)vaddr, (unsigned long long)filesz);
          continue;
        }
        std::memcpy(vm_base + vaddr, d + offset, size_t(filesz));
      }
      if (memsz > filesz) zero_guest(vaddr + filesz, memsz - filesz);
      ppu_loaded_segments.push_back({vaddr, vaddr + span});
      loaded++;
    } else if (type == kPtTls) {
      ppu_tls_template = {uint32_t(vaddr), uint32_t(filesz), uint32_t(memsz)};
      std::fprintf(stderr, "[ppu] PT_TLS template vaddr=0x%08X filesz=0x%X memsz=0x%X\n", ppu_tls_template.addr,
                   ppu_tls_template.filesz, ppu_tls_template.memsz);
    }
  }
  std::vector<uint8_t>().swap(file);
  std::fprintf(stderr, "[ppu] loaded %d PT_LOAD segments, entry OPD 0x%08X\n", loaded, uint32_t(entry));

  start_diagnostics();
  return uint32_t(entry);
}

