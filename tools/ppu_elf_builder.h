// A builder of 64-bit big-endian PPU executables: the sample title's build tool
// writes its EBOOT.BIN with it, and tests make well-formed and malformed ELFs.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

constexpr uint32_t kPtLoad = 1;
constexpr uint32_t kPtTls = 7;
constexpr uint32_t kPfX = 1, kPfW = 2, kPfR = 4;

// Guest bytes laid out at fixed addresses, big-endian; grows as it is written.
struct ppu_image {
  uint64_t base = 0;
  std::vector<uint8_t> bytes;

  explicit ppu_image(uint64_t base_addr = 0) : base(base_addr) {}
  void put8(uint64_t addr, uint8_t v);
  void put16(uint64_t addr, uint16_t v);
  void put32(uint64_t addr, uint32_t v);
  void put64(uint64_t addr, uint64_t v);
  void put_bytes(uint64_t addr, const void* src, size_t n);
  void put_string(uint64_t addr, const std::string& s);  // with its zero
  // An 8-byte OPD {u32 code, u32 TOC}.
  void put_opd(uint64_t addr, uint32_t code, uint32_t toc);
  uint64_t end() const { return base + bytes.size(); }
};

struct ppu_elf_segment {
  uint32_t type = kPtLoad;
  uint32_t flags = kPfR | kPfW;
  uint64_t vaddr = 0;
  std::vector<uint8_t> bytes;  // the file part; p_filesz is its size
  uint64_t memsz = 0;
  uint64_t align = 0x10;
  // Raw header values for malformed files (p_offset and p_filesz as written).
  std::optional<uint64_t> offset, filesz;
  // A PT_TLS (or any header) whose bytes lie inside an earlier segment: index of
  // that segment; its p_offset follows from the vaddr.
  std::optional<size_t> inside;
};

class ppu_elf_builder {
 public:
  uint64_t entry = 0;  // e_entry: the entry OPD's guest address
  uint8_t ei_class = 2, ei_data = 2;
  uint16_t e_type = 2, e_machine = 21;  // ET_EXEC, EM_PPC64
  uint16_t phentsize = 56;
  std::optional<uint16_t> phnum;   // raw e_phnum (default: the segment count)
  std::optional<uint64_t> phoff;   // raw e_phoff (default: 64)

  // A PT_LOAD of the image's bytes at its base; memsz below the byte count means
  // memsz = byte count.
  size_t load(const ppu_image& img, uint64_t memsz, uint32_t flags = kPfR | kPfW);
  size_t load(uint64_t vaddr, std::vector<uint8_t> bytes, uint64_t memsz, uint32_t flags = kPfR | kPfW);
  // A PT_TLS template that lies inside the PT_LOAD segment `in`.
  size_t tls(size_t in, uint64_t vaddr, uint64_t filesz, uint64_t memsz);
  size_t add(ppu_elf_segment s);
  ppu_elf_segment& segment(size_t i) { return segs_[i]; }

  std::vector<uint8_t> build() const;
  bool write(const std::string& path) const;  // creates missing parent directories

 private:
  std::vector<ppu_elf_segment> segs_;
};
