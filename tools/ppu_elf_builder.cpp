/*
 * Guest memory is assembled as big-endian bytes in an image, wrapped in segments, then laid out as
 * a 64-bit ELF. Segments are queued in call order, and the index returned when one is added is
 * what a nested segment uses to name its host. Building works on a fresh buffer and leaves the
 * queue untouched, so header fields and segments can be changed between builds. Raw overrides
 * alter only the values written in the headers, not where the bytes go.
 */
#include "tools/ppu_elf_builder.h"

#include <cstring>
#include <filesystem>
#include <fstream>

namespace {
// Writes the low n bytes of v, highest first, growing the buffer with zeros if needed: v = 0x1234
// with n = 2 stores 0x12, then 0x34.
void be_at(std::vector<uint8_t>& b, size_t off, uint64_t v, int n) {
  if (b.size() < off + n) b.resize(off + n);
  for (int i = 0; i < n; i++) b[off + i] = uint8_t(v >> (8 * (n - 1 - i)));
}
}  // namespace

// The address must not be below base, since the unsigned difference is used as the buffer offset.
void ppu_image::put8(uint64_t a, uint8_t v) { be_at(bytes, size_t(a - base), v, 1); }
void ppu_image::put16(uint64_t a, uint16_t v) { be_at(bytes, size_t(a - base), v, 2); }
void ppu_image::put32(uint64_t a, uint32_t v) { be_at(bytes, size_t(a - base), v, 4); }
void ppu_image::put64(uint64_t a, uint64_t v) { be_at(bytes, size_t(a - base), v, 8); }
void ppu_image::put_bytes(uint64_t a, const void* src, size_t n) {
  size_t off = size_t(a - base);
  if (bytes.size() < off + n) bytes.resize(off + n);
  if (n) std::memcpy(bytes.data() + off, src, n);
}
void ppu_image::put_string(uint64_t a, const std::string& s) { put_bytes(a, s.c_str(), s.size() + 1); }
void ppu_image::put_opd(uint64_t a, uint32_t code, uint32_t toc) {
  put32(a, code);
  put32(a + 4, toc);
}

size_t ppu_elf_builder::load(const ppu_image& img, uint64_t memsz, uint32_t flags) {
  return load(img.base, img.bytes, memsz, flags);
}

size_t ppu_elf_builder::load(uint64_t vaddr, std::vector<uint8_t> bytes, uint64_t memsz, uint32_t flags) {
  ppu_elf_segment s;
  s.flags = flags;
  s.vaddr = vaddr;
  // The size must be read before the move below empties the vector.
  s.memsz = memsz < bytes.size() ? bytes.size() : memsz;
  s.bytes = std::move(bytes);
  return add(std::move(s));
}

size_t ppu_elf_builder::tls(size_t in, uint64_t vaddr, uint64_t filesz, uint64_t memsz) {
  ppu_elf_segment s;
  s.type = kPtTls;
  s.flags = kPfR;
  s.vaddr = vaddr;
  s.memsz = memsz;
  // This segment holds no bytes of its own, so without an explicit size its header would say 0.
  s.filesz = filesz;
  s.align = 16;
  s.inside = in;
  return add(std::move(s));
}

size_t ppu_elf_builder::add(ppu_elf_segment s) {
  segs_.push_back(std::move(s));
  return segs_.size() - 1;
}

std::vector<uint8_t> ppu_elf_builder::build() const {
  const size_t n = segs_.size();
  std::vector<uint8_t> f(64 + 56 * n, 0);
  // Each segment's bytes at an offset congruent to its address modulo its alignment.
  std::vector<uint64_t> offsets(n, 0);
  for (size_t i = 0; i < n; i++) {
    const ppu_elf_segment& s = segs_[i];
    if (s.inside) continue;
    uint64_t align = s.align ? s.align : 1;
    uint64_t off = f.size();
    // Pads up to the next matching offset: with one segment, 120 header bytes, align 16 and vaddr
    // 0x10000, the padding is 8 and the offset 128.
    off += (s.vaddr % align + align - off % align) % align;
    offsets[i] = off;
    f.resize(size_t(off));
    f.insert(f.end(), s.bytes.begin(), s.bytes.end());
  }
  // Runs second because it needs the hosts' final offsets.
  for (size_t i = 0; i < n; i++)
    if (segs_[i].inside) {
      const ppu_elf_segment& host = segs_[*segs_[i].inside];
      offsets[i] = offsets[*segs_[i].inside] + (segs_[i].vaddr - host.vaddr);
    }

  static const uint8_t ident[4] = {0x7F, 'E', 'L', 'F'};
  std::memcpy(f.data(), ident, 4);
  f[4] = ei_class;
  f[5] = ei_data;
  f[6] = 1;  // EV_CURRENT
  be_at(f, 16, e_type, 2);
  be_at(f, 18, e_machine, 2);
  be_at(f, 20, 1, 4);
  be_at(f, 24, entry, 8);
  be_at(f, 32, phoff.value_or(64), 8);
  be_at(f, 40, 0, 8);  // no section headers
  be_at(f, 48, 0, 4);
  be_at(f, 52, 64, 2);
  be_at(f, 54, phentsize, 2);
  be_at(f, 56, phnum.value_or(uint16_t(n)), 2);
  be_at(f, 58, 64, 2);
  be_at(f, 60, 0, 2);
  be_at(f, 62, 0, 2);
  for (size_t i = 0; i < n; i++) {
    const ppu_elf_segment& s = segs_[i];
    size_t h = 64 + 56 * i;
    be_at(f, h + 0, s.type, 4);
    be_at(f, h + 4, s.flags, 4);
    be_at(f, h + 8, s.offset.value_or(offsets[i]), 8);
    be_at(f, h + 16, s.vaddr, 8);
    be_at(f, h + 24, s.vaddr, 8);
    be_at(f, h + 32, s.filesz.value_or(s.bytes.size()), 8);
    be_at(f, h + 40, s.memsz, 8);
    be_at(f, h + 48, s.align, 8);
  }
  return f;
}

bool ppu_elf_builder::write(const std::string& path) const {
  std::error_code ec;
  std::filesystem::path p(path);
  // The error code is not checked here; if the directory is missing, the open fails and the final
  // stream check returns false.
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path(), ec);
  std::vector<uint8_t> f = build();
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(f.data()), std::streamsize(f.size()));
  // A full disk shows only when the buffered bytes are written out.
  out.close();
  return !out.fail();
}
