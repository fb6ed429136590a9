// What the PNG, JPEG and GIF decoders share: their handle tables (4 main handles,
// 8 sub-handles shared by all main handles, lowest free slot first), the source a
// sub-handle keeps, the loading of its bytes on first use, and the checks of the
// guest ranges the decoders read and write.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/error_codes.h"

struct image_source {
  uint32_t select = 0;  // 0 file, 1 buffer in guest memory
  std::string path;     // guest path of a file source
  bool path_cut = false;  // the guest text did not fit the record: never opened, it may name another file
  uint64_t file_offset = 0;
  uint32_t file_size = 0;  // 0: to the end of the file
  uint32_t stream_addr = 0, stream_size = 0;
  const uint8_t* data = nullptr;  // the loaded bytes (owned below, or guest bytes in place)
  uint32_t data_size = 0;
  std::vector<uint8_t> owned;
};

// One library's codes and log tag.
struct image_dec_lib {
  const char* tag;  // "[cellPngDec]"
  uint32_t bad_arg, bad_handle, no_handle, source;
};

template <typename Sub>
struct image_dec_tables {
  uint32_t main_in_use[4] = {};
  Sub sub[8];
};

// The lowest free entry of n in-use words; -1 when none is free.
template <typename T, typename InUse>
int image_lowest_free(T* rows, int n, InUse in_use) {
  for (int i = 0; i < n; ++i)
    if (!in_use(rows[i])) return i;
  return -1;
}

// A big-endian word through the guest-store sequence.
void image_put32(uint32_t ea, uint32_t v);

// Create, Destroy and Close, alike in the three decoders (Sub: in_use, main, and
// a cleared record for a free slot). Create writes the codec version when asked.
template <typename Sub>
uint64_t image_dec_create(image_dec_tables<Sub>& t, const image_dec_lib& lib, uint32_t out, uint32_t info) {
  std::printf("%s Create()\n", lib.tag);
  if (!out) return lv2_err(lib.bad_arg);
  int h = image_lowest_free(t.main_in_use, 4, [](uint32_t w) { return w != 0; });
  if (h < 0) return lv2_err(lib.no_handle);
  t.main_in_use[h] = 1;
  image_put32(out, uint32_t(h));
  if (info) image_put32(info, 0x00010000);
  return 0;
}
template <typename Sub>
uint64_t image_dec_destroy(image_dec_tables<Sub>& t, const image_dec_lib& lib, uint32_t main) {
  std::printf("%s Destroy(handle=%u)\n", lib.tag, main);
  if (main > 3 || !t.main_in_use[main]) return lv2_err(lib.bad_arg);
  for (auto& s : t.sub)
    if (s.in_use && s.main == main) s = Sub{};
  t.main_in_use[main] = 0;
  return 0;
}
template <typename Sub>
Sub* image_dec_sub(image_dec_tables<Sub>& t, uint64_t sub) {
  return sub <= 7 && t.sub[sub].in_use ? &t.sub[sub] : nullptr;
}
template <typename Sub>
uint64_t image_dec_close(image_dec_tables<Sub>& t, const image_dec_lib& lib, uint32_t sub) {
  std::printf("%s Close(sub=%u)\n", lib.tag, sub);
  Sub* s = image_dec_sub(t, sub);
  if (!s) return lv2_err(lib.bad_handle);
  *s = Sub{};
  return 0;
}
// The lowest free sub-handle, cleared and taken for main; -1 when none is free.
template <typename Sub>
int image_dec_take_sub(image_dec_tables<Sub>& t, uint32_t main) {
  int n = image_lowest_free(t.sub, 8, [](const Sub& s) { return s.in_use != 0; });
  if (n < 0) return -1;
  t.sub[n] = Sub{};
  t.sub[n].in_use = 1;
  t.sub[n].main = main;
  return n;
}

// Loads the bytes of a source once (later calls keep them). 0 or the library's
// source code, with the library's log lines.
uint32_t image_source_load(image_source& s, const image_dec_lib& lib);

// A guest record the handler reads or writes: its address, or 0 when the record is
// outside the guest space or on a guard page (taken as a missing record).
uint32_t image_record(uint64_t ea, uint64_t size);
// Whether [ea, ea + size) lies in the guest space (size computed in 64 bits or more).
bool image_span_ok(uint32_t ea, unsigned __int128 size);
// Copies host pixels into guest memory as plain bytes (reservations kept coherent).
void image_copy_out(uint32_t ea, const uint8_t* src, size_t n);
// Turns 4-byte pixels from R, G, B, A into A, R, G, B order.
void image_rgba_to_argb(uint8_t* px, size_t pixels);
