// The title's SPU programs bound to their lifted images: four task ELFs of its own
// (loaded at LS 0x3000) and six middleware jobs (loaded at LS 0x7C00). A program
// is bound only when its bytes in guest memory are the ones it was lifted from.
#include <cstdio>

#include "core/env.h"
#include "core/guest_mem.h"
#include "game/game_services.h"
#include "game/patch_points.h"
#include "spu/spu_registry.h"

namespace {
struct task_elf {
  uint32_t elf, fingerprinted, length;
  int32_t image;
};
constexpr task_elf kTaskElfs[4] = {
    {0x00976100, 0x94E4, 0x9310, 0x148A5763},
    {0x0097F700, 0x17D4, 0x1670, 0x163648E9},
    {0x00980F80, 0x16D4, 0x1560, 0x16787FDB},
    {0x00982680, 0x0754, 0x05B0, 0x1AE10F32},
};
struct cri_job {
  const char* name;
  uint32_t addr, length;
  int32_t image;
};
constexpr cri_job kCriJobs[6] = {
    {"AtomDecoder", 0x00982E00, 0xD580, 0x1FE9C0F2}, {"AsrVoice", 0x00992C80, 0x5E38, 0x13ABCE12},
    {"DspPack1", 0x0099A080, 0x3388, 0x18468ECA},    {"DspPack2", 0x0099E280, 0x65A8, 0x16B98B6D},
    {"DspPitchShifter", 0x009A5700, 0x4668, 0x1B5662D8}, {"HcaMixer", 0x009B2E00, 0x56F0, 0x160F481F},
};
constexpr uint64_t kFnvBasis = 0xCBF29CE484222325ull;

// The program's bytes, or nothing when any of them is not committed guest memory
// (a program that was never loaded cannot match).
bool program_bytes(uint32_t addr, uint32_t n, const uint8_t** out) {
  if (!guest_range_ok(addr, n) || !guest_is_committed(addr, n)) return false;
  *out = guest_host_ptr(addr);
  return true;
}
}  // namespace

void spu_task_regions() {
  if (env_begins("VESK_SPU_TASK_REGIONS", '0')) {
    std::fprintf(stderr, "[vesk] SPU task regions off (VESK_SPU_TASK_REGIONS=0)\n");
    return;
  }
  uint64_t mask = env_c_number("VESK_SPU_TASK_MASK", 1);
  for (int i = 0; i < 4; ++i) {
    if (!(mask >> i & 1)) continue;
    const task_elf& t = kTaskElfs[i];
    const uint8_t* bytes;
    uint64_t want = game_title->task_fingerprints[i];
    if (!want || !program_bytes(t.elf, t.fingerprinted, &bytes) || spu_program_fingerprint(bytes, t.fingerprinted) != want) {
      std::fprintf(stderr, "[vesk] SPU task ELF at 0x%08X: fingerprint differs from the lifted image %d -- left to the "
                           "interpreter\n", t.elf, t.image);
      continue;
    }
    spu_task_piece piece{0x3000, t.length, bytes + 0x100};
    int ok = spu_task_region_register(t.elf + 0x100, 0x3000, t.length, t.image, &piece, 1);
    std::fprintf(stderr, "[vesk] SPU task ELF 0x%08X -> lifted image %d for LS 0x3000..0x%05X: %s\n", t.elf, t.image,
                 0x3000 + t.length, ok ? "registered" : "FAILED");
  }
}

void cri_job_binding() {
  if (env_begins("VESK_CRI_JOBS", '0')) {
    std::fprintf(stderr, "[vesk] CRI SPU jobs left to the interpreter (VESK_CRI_JOBS=0)\n");
    return;
  }
  for (int i = 0; i < 6; ++i) {
    const cri_job& j = kCriJobs[i];
    const uint8_t* bytes;
    uint64_t want = game_title->job_fingerprints[i];
    if (!want || !program_bytes(j.addr, j.length, &bytes) || spu_fnv1a64(bytes, j.length, kFnvBasis) != want) {
      std::fprintf(stderr, "[vesk] CRI job %s at 0x%08X: fingerprint differs -- left to the interpreter\n", j.name,
                   j.addr);
      continue;
    }
    // Bytes 60..95 belong to no piece.
    spu_task_piece pieces[2] = {{0x7C00, 60, bytes}, {0x7C60, j.length - 96, bytes + 96}};
    int ok = spu_task_region_register(j.addr, 0x7C00, j.length, j.image, pieces, 2);
    std::fprintf(stderr, "[vesk] CRI job %s 0x%08X -> lifted image %d for LS 0x7C00..0x%05X: %s\n", j.name, j.addr,
                 j.image, 0x7C00 + j.length, ok ? "registered" : "FAILED");
  }
}
