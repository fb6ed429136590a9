// Compile cache: an 8192-slot open-addressing table keyed by FNV-1a 64 of profile and
// text, and one file per shader named by the key and the text length. Files are
// written under a temporary name and moved into place, so readers never see a
// partial one; a file the layer's container check refuses is compiled again and
// replaced.
#include "render_legacy/shader_cache.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/env.h"
#include "host/fs.h"
#include "host/gpu_shader.h"
#include "host/thread.h"
#include "host/time.h"

namespace {

// A power of two, so masking with kSlots - 1 wraps the probe in compile_shader_cached around the
// end of the table.
constexpr uint32_t kSlots = 8192;
// At least 32 bytes lets load_file read the size word at bytes 24 to 27 without a further test.
// The upper bound, one byte short of 64 MiB, limits what a damaged file can make it allocate.
constexpr uint64_t kMinFile = 32, kMaxFile = 67108863;

// A null code marks a free slot and ends a probe. A filled slot holds its own reference on the
// blob. The length is compared beside the key, so two texts with equal hashes are told apart when
// their lengths differ.
struct Slot {
  uint64_t key;
  uint32_t length;
  GpuBlob* code;
};

struct CacheState {
  Slot slots[kSlots];
  LegacyShaderStats stats;
  double last_report;  // seconds, 0 until the first report check
  // Set before the directory is tried, so a disabled or unusable disk cache is not tried again
  // until legacy_shader_cache_reset.
  int disk_decided;
  bool disk_on;
  char dir[601];
  host_fd dir_fd;
};
CacheState* g_cache = new CacheState();

double now_seconds() { return double(host_perf_counter()) / double(host_perf_frequency()); }

// 16 digits, an underscore, 8 digits and the suffix make 30 characters, which leaves store_file
// room in its 96 bytes for the thread number and ".tmp".
void file_name(char* out, size_t cap, uint64_t key, uint32_t length) {
  std::snprintf(out, cap, "%016llX_%08X.dxbc", static_cast<unsigned long long>(key), length);
}

// A file accepted by the size, magic and size-word tests and by the layer's check.
GpuBlob* load_file(const char* name) {
  host_fd f;
  if (host_fs_open(g_cache->dir_fd, name, host_open_read, &f) != host_fs_status::ok) return nullptr;
  host_stat st;
  if (host_file_stat(f, &st) != host_fs_status::ok || st.size < kMinFile || st.size > kMaxFile) return nullptr;
  FILE* s = host_file_stream(&f, "rb");
  if (!s) return nullptr;
  auto* blob = new (std::nothrow) GpuBlob;
  bool ok = blob != nullptr;
  if (ok) {
    blob->bytes.resize(size_t(st.size));
    ok = std::fread(blob->bytes.data(), 1, blob->bytes.size(), s) == blob->bytes.size();
  }
  std::fclose(s);
  if (ok) {
    const uint8_t* b = blob->bytes.data();
    // A DXBC container keeps its total size little-endian at byte 24. Comparing it with the file's
    // size refuses a truncated file.
    uint32_t size_word = uint32_t(b[24]) | uint32_t(b[25]) << 8 | uint32_t(b[26]) << 16 | uint32_t(b[27]) << 24;
    ok = std::memcmp(b, "DXBC", 4) == 0 && size_word == st.size &&
         gpu_container_current(b, blob->bytes.size());
  }
  if (!ok && blob) {
    blob->Release();
    blob = nullptr;
  }
  return blob;
}

// The thread id keeps writers on different threads off one another's temporary file. Failures are
// silent because the caller already holds the blob; a later run then compiles the text again.
void store_file(const char* name, const GpuBlob* code) {
  char tmp[96];
  std::snprintf(tmp, sizeof tmp, "%s.%lu.tmp", name, static_cast<unsigned long>(host_thread_id()));
  host_fd f;
  if (host_fs_open(g_cache->dir_fd, tmp, host_open_write | host_open_create | host_open_truncate, &f) !=
      host_fs_status::ok)
    return;
  FILE* s = host_file_stream(&f, "wb");
  if (!s) {
    host_fs_unlink(g_cache->dir_fd, tmp);
    return;
  }
  bool whole = std::fwrite(code->GetBufferPointer(), 1, code->GetBufferSize(), s) == code->GetBufferSize();
  // fclose writes out the last buffered bytes and can fail, so its result counts too. It stands
  // first in the expression so that the stream is closed even after a short write.
  whole = std::fclose(s) == 0 && whole;
  // The layer's rename never replaces: an old file (a damaged one) goes first. A
  // reader in between finds no file and compiles; it never sees a partial one.
  host_fs_status moved = whole ? host_fs_rename(g_cache->dir_fd, tmp, g_cache->dir_fd, name) : host_fs_status::io;
  if (moved == host_fs_status::exists && host_fs_unlink(g_cache->dir_fd, name) == host_fs_status::ok)
    moved = host_fs_rename(g_cache->dir_fd, tmp, g_cache->dir_fd, name);
  if (moved != host_fs_status::ok) host_fs_unlink(g_cache->dir_fd, tmp);
}

// Reached only after a miss in memory, so a run of pure repeats prints nothing until the next
// miss. The counters cover the time since the last report, at least 2 seconds; cached alone is
// carried over.
void report_stats() {
  CacheState& c = *g_cache;
  double now = now_seconds();
  if (c.last_report == 0) c.last_report = now;
  double elapsed = now - c.last_report;
  if (elapsed < 2.0) return;
  LegacyShaderStats& s = c.stats;
  if (s.compiled || s.from_disk || s.repeats > 20)
    std::fprintf(stderr,
                 "[d3d12-shader] last %.1fs: %u compiled (%.0f ms, %u failed), %u from disk, %u repeats skipped; "
                 "%u cached\n",
                 elapsed, s.compiled, s.compile_ms, s.failed, s.from_disk, s.repeats, s.cached);
  s = LegacyShaderStats{0, 0, 0, 0, s.cached, 0};
  c.last_report = now;
}

}  // namespace

uint64_t legacy_shader_key(const char* profile, const char* text, size_t length) {
  uint64_t h = 0x14650FB0739D0382ull;
  constexpr uint64_t kPrime = 0x100000001B3ull;
  for (const char* p = profile; *p; p++) h = (h ^ uint8_t(*p)) * kPrime;
  // The separator byte keeps the profile's end apart from the text's start: "ab" with "c" hashes
  // differently from "a" with "bc".
  h = (h ^ 0xFFu) * kPrime;
  for (size_t i = 0; i < length; i++) h = (h ^ uint8_t(text[i])) * kPrime;
  return h ? h : 1;
}

const char* legacy_shader_disk_cache_init() {
  CacheState& c = *g_cache;
  if (c.disk_decided) return c.disk_on ? c.dir : nullptr;
  c.disk_decided = 1;
  if (env_begins("RSX_D3D12_SHADER_DISK_CACHE", '0')) return nullptr;
  const char* d = env_str("RSX_D3D12_SHADER_CACHE_DIR");
  std::snprintf(c.dir, sizeof c.dir, "%s", d && *d ? d : "shader_cache_d3d12");
  // Make the last component beneath its parent (failure ignored), then require a
  // directory there.
  std::string path = c.dir;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // "a/b" gives parent "a" and last "b"; "b" gives "." and "b"; "/b" gives "/" and "b".
  size_t cut = path.rfind('/');
  std::string parent = cut == std::string::npos ? "." : cut == 0 ? "/" : path.substr(0, cut);
  std::string last = cut == std::string::npos ? path : path.substr(cut + 1);
  host_fd parent_fd;
  if (host_fs_open_root(parent.c_str(), false, &parent_fd) == host_fs_status::ok && !last.empty())
    host_fs_mkdir(parent_fd, last.c_str());
  c.disk_on = host_fs_open_root(c.dir, false, &c.dir_fd) == host_fs_status::ok;
  std::fprintf(stderr, "[d3d12-shader] disk cache %s%s\n", c.disk_on ? "at " : "unavailable: ", c.dir);
  return c.disk_on ? c.dir : nullptr;
}

// Looks in memory, then on disk, then compiles. source_name is not part of the key, so equal text
// under another name gets the first blob. errors stays null unless the compiler runs.
int32_t compile_shader_cached(const char* text, size_t length, const char* source_name, const char* profile,
                              GpuBlob** bytecode, GpuBlob** errors) {
  CacheState& c = *g_cache;
  if (bytecode) *bytecode = nullptr;
  if (errors) *errors = nullptr;
  if (!text || !profile || !bytecode) return kGpuFail;
  uint64_t key = legacy_shader_key(profile, text, length);
  uint32_t len32 = uint32_t(length);
  uint32_t first = (uint32_t(key >> 29) ^ uint32_t(key)) & (kSlots - 1);
  Slot* free_slot = nullptr;
  // Entries are not removed singly, so the first free slot proves the key absent and is also where
  // the new entry belongs.
  for (uint32_t i = 0; i < kSlots; i++) {
    Slot& s = c.slots[(first + i) & (kSlots - 1)];
    if (!s.code) {
      free_slot = &s;
      break;
    }
    if (s.key == key && s.length == len32) {
      // The caller's reference; the table keeps its own.
      s.code->AddRef();
      *bytecode = s.code;
      c.stats.repeats++;
      return 0;
    }
  }
  GpuBlob* code = nullptr;
  GpuResult result = kGpuFail;
  char name[64];
  file_name(name, sizeof name, key, len32);
  bool disk = legacy_shader_disk_cache_init() != nullptr;
  if (disk && (code = load_file(name))) {
    c.stats.from_disk++;
  } else {
    int64_t t0 = host_perf_counter();
    result = gpu_compile_hlsl(text, length, source_name, "main", profile, 0, 0, &code, errors);
    c.stats.compile_ms += double(host_perf_counter() - t0) * 1000.0 / double(host_perf_frequency());
    c.stats.compiled++;
    if (gpu_failed(result) || !code) {
      c.stats.failed++;
      if (code) code->Release();
      code = nullptr;
    } else if (disk) {
      store_file(name, code);
    }
  }
  // With a full table the blob is still returned, just not remembered. Failures are not stored, so
  // the same bad text is compiled again at each call.
  if (free_slot && code) {
    code->AddRef();
    *free_slot = {key, len32, code};
    c.stats.cached++;
  }
  report_stats();
  *bytecode = code;
  if (code) return 0;
  return gpu_failed(result) ? result : kGpuFail;
}

LegacyShaderStats legacy_shader_stats() { return g_cache->stats; }

// Emptying the whole table at once keeps probing valid; clearing a single slot would cut off
// entries placed beyond it. Blobs that callers still hold live on.
void legacy_shader_cache_forget() {
  for (Slot& s : g_cache->slots)
    if (s.code) {
      s.code->Release();
      s = {};
    }
}

void legacy_shader_cache_reset() {
  for (Slot& s : g_cache->slots)
    if (s.code) s.code->Release();
  delete g_cache;
  g_cache = new CacheState();
}
