/*
 * Gives the image decoders their input bytes and guards the guest memory they touch. A source is
 * loaded on first use, either by pointing straight at guest memory or by reading part of a file
 * into a buffer the source owns. From then on its data pointer is set, which makes later load
 * calls return at once.
 */
#include "media/image_source.h"

#include <cstring>

#include "core/guest_mem.h"
#include "host/fs.h"
#include "system/vfs.h"

uint32_t image_record(uint64_t ea, uint64_t size) {
  return ea && guest_range_ok(uint32_t(ea), size) ? uint32_t(ea) : 0;
}

// The limit is tested at 128 bits before the size is narrowed, so an oversized product cannot wrap
// into a small range that passes.
bool image_span_ok(uint32_t ea, unsigned __int128 size) {
  return size <= 0x100000000ull && guest_range_ok(ea, uint64_t(size));
}

void image_put32(uint32_t ea, uint32_t v) { guest_write32(ea, v); }

void image_copy_out(uint32_t ea, const uint8_t* src, size_t n) { guest_write_bytes(ea, src, n); }

// Works in place: alpha is saved first, then the bytes move from the highest index down so none is
// overwritten before it is read. 10 20 30 FF becomes FF 10 20 30.
void image_rgba_to_argb(uint8_t* px, size_t pixels) {
  for (size_t i = 0; i < pixels; ++i, px += 4) {
    uint8_t a = px[3];
    px[3] = px[2];
    px[2] = px[1];
    px[1] = px[0];
    px[0] = a;
  }
}

namespace {
uint32_t load_file(image_source& s, const image_dec_lib& lib) {
  std::string host;
  host_fd fd;
  host_fs_status st = s.path_cut ? host_fs_status::invalid
                                 : vfs_open_read(vfs_rules::mapping, s.path.c_str(), &fd, &host);
  if (s.path_cut || host.empty()) {
    std::printf("%s Cannot translate path: %s\n", lib.tag, s.path.c_str());
    return lib.source;
  }
  host_stat hs;
  if (st != host_fs_status::ok || host_file_stat(fd, &hs) != host_fs_status::ok || hs.kind != host_stat::file) {
    std::printf("%s Cannot open file: %s (host: %s)\n", lib.tag, s.path.c_str(), host.c_str());
    return lib.source;
  }
  // The platform's arithmetic: 32-bit signed, offset from its low word.
  int32_t offset = int32_t(uint32_t(s.file_offset));
  // With a 1000-byte file and offset 200, 800 bytes are available; a file_size of 300 reads 300,
  // and 0 reads all 800. Offset 1200 gives -200, which the next check refuses.
  int32_t available = int32_t(uint32_t(hs.size) - uint32_t(offset));
  int32_t amount = s.file_size != 0 && int32_t(s.file_size) < available ? int32_t(s.file_size) : available;
  if (amount < 1 || offset < 0 || hs.size > 0x7FFFFFFF) {
    std::printf("%s File is empty or offset past end: %s\n", lib.tag, host.c_str());
    return lib.source;
  }
  FILE* f = host_file_stream(&fd, "rb");
  if (!f) return lib.source;
  std::vector<uint8_t> buf;
  try {
    buf.resize(size_t(amount));
  } catch (const std::bad_alloc&) {
    std::fclose(f);
    return lib.source;
  }
  size_t got = 0;
  // A failed seek leaves got at 0 and a short read shrinks the buffer; both still count as a
  // successful load.
  if (std::fseek(f, offset, SEEK_SET) == 0) got = std::fread(buf.data(), 1, buf.size(), f);
  std::fclose(f);
  buf.resize(got);
  s.owned = std::move(buf);
  s.data = s.owned.data();
  s.data_size = uint32_t(got);
  if (!s.data) {  // nothing read: keep a valid pointer, the decoder refuses the empty data
    static const uint8_t kNone = 0;
    s.data = &kNone;
  }
  std::printf("%s Loaded %u bytes from '%s'\n", lib.tag, s.data_size, host.c_str());
  return 0;
}
}  // namespace

uint32_t image_source_load(image_source& s, const image_dec_lib& lib) {
  // Failed loads leave data null, so the next call tries again.
  if (s.data) return 0;
  if (s.select == 1) {
    // Read in place: the whole stream must lie in the guest space.
    if (!guest_range_ok(s.stream_addr, s.stream_size) || (!s.stream_addr && s.stream_size)) return lib.source;
    s.data = vm_base + s.stream_addr;
    s.data_size = s.stream_size;
    return 0;
  }
  if (s.select != 0) return lib.source;
  return load_file(s, lib);
}
