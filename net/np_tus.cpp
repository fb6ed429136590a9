// sceNpTus: title user storage in process memory only, 64 variables and 64 data
// slots shared by every context and user, lost at exit. Every call completes at
// once, so polls and waits always report completion.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/hle.h"
#include "kernel/process.h"
#include "net/net_bytes.h"
#include "net/np.h"

namespace {

constexpr uint32_t kNotInit = 0x80022E01, kAlready = 0x80022E02, kInvalid = 0x80022E03, kNoMemory = 0x80022E04,
                   kNotSet = 0x80022E06;
constexpr uint32_t kSlots = 64, kInfoBytes = 384;

struct tus_variable {
  // Deleting clears only this flag. The value and the update count stay behind it, so a later
  // store goes on counting from the old number.
  uint32_t set;
  int64_t value;
  uint64_t updates;
};
struct tus_data_slot {
  uint32_t set;
  // Owned by the slot and null when nothing is held. Term frees the buffer but leaves set and size
  // as they were, so a reader has to test this pointer as well as the flag.
  uint8_t* data;
  uint32_t size;
  uint32_t status;
  uint8_t info[kInfoBytes];
};

bool initialized = false;
bool contexts[8];
tus_variable variables[kSlots];
tus_data_slot slots[kSlots];
// Good for one failure: SetData clears it when it reaches its allocation, so a call refused by the
// earlier checks leaves it armed.
bool fail_next_alloc = false;

uint64_t err(uint32_t code) { return lv2_err(code); }

// The caller has already checked that slot is below kSlots. Storing the same value again still
// raises the update count.
void store_variable(uint32_t slot, int64_t value) {
  variables[slot].value = value;
  variables[slot].set = 1;
  variables[slot].updates++;
}

// The 40-byte record: value, update count, the owner, a trailing 1.
bool put_record(uint64_t out, uint32_t slot) {
  // The zero fill supplies the gaps: the 14 owner bytes end at offset 29, so 30 to 35 and 37 to 39
  // go out as zero.
  uint8_t rec[40] = {};
  // Unsigned copies split cleanly into two big-endian halves: a value of -2 goes out as FFFFFFFF,
  // then FFFFFFFE.
  uint64_t v = uint64_t(variables[slot].value), n = variables[slot].updates;
  put_be32(rec, uint32_t(v >> 32));
  put_be32(rec + 4, uint32_t(v));
  put_be32(rec + 8, uint32_t(n >> 32));
  put_be32(rec + 12, uint32_t(n));
  std::memcpy(rec + 16, "tarnwheel_user", 14);
  rec[36] = 1;
  return np_put_bytes(out, rec, sizeof rec);
}

void print_set(uint32_t slot, int64_t value) {
  std::printf("[sceNpTus] SetVariable(slot=%u, val=%lld)\n", slot, static_cast<long long>(value));
}

// Clearing the pointer makes a repeated call harmless, which Term followed by Init relies on. The
// set flag and the size are left to the caller.
void free_data(tus_data_slot& s) {
  std::free(s.data);
  s.data = nullptr;
}

// The ids of a guest array of big-endian words; ids above 63 are skipped.
template <class F>
bool for_each_id(uint64_t array, uint64_t count, F&& f) {
  if (!array) return false;
  uint32_t n = uint32_t(count);
  // The product is taken in 64 bits: a count of 0x40000001 times 4 would wrap to 4 in 32 bits and
  // pass the check.
  if (n && !guest_range_ok(uint32_t(array), uint64_t(n) * 4)) return false;
  for (uint32_t i = 0; i < n; i++) {
    uint32_t id = guest_read32(uint32_t(array) + 4 * i);
    if (id < kSlots) f(id);
  }
  return true;
}

}  // namespace

void tus_fail_next_alloc_for_tests() { fail_next_alloc = true; }

uint64_t sceNpTusInit(TW_HLE_ARGS) {
  std::printf("[sceNpTus] Init()\n");
  // A second Init is refused before anything is cleared, so it cannot wipe storage in use.
  if (initialized) return err(kAlready);
  std::memset(contexts, 0, sizeof contexts);
  std::memset(variables, 0, sizeof variables);
  // Buffers left by an earlier Term were freed there; any still held go now.
  for (auto& s : slots) {
    // The free has to come before the reset, which would drop the only pointer to the buffer.
    free_data(s);
    s = {};
  }
  initialized = true;
  return 0;
}

uint64_t sceNpTusTerm(TW_HLE_ARGS) {
  std::printf("[sceNpTus] Term()\n");
  if (!initialized) return err(kNotInit);
  // Only the buffers go here; contexts, variables and the slots' other fields keep their contents
  // until the next Init clears them.
  for (auto& s : slots) free_data(s);
  initialized = false;
  return 0;
}

uint64_t sceNpTusCreateCtx(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  std::printf("[sceNpTus] CreateCtx()\n");
  if (!initialized) return err(kNotInit);
  // Checked before the search, so that a bad pointer does not use up a context.
  if (!np_range(r3, 4)) return err(kInvalid);
  // The lowest free id is given out: with all eight taken and 3 destroyed, the next call gets 3.
  for (uint32_t i = 0; i < 8; i++) {
    if (contexts[i]) continue;
    contexts[i] = true;
    np_put<uint32_t>(r3, i);
    return 0;
  }
  return err(kNoMemory);
}

uint64_t sceNpTusDestroyCtx(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  uint32_t id = uint32_t(r3);
  std::printf("[sceNpTus] DestroyCtx(ctx=%u)\n", id);
  // The id is unsigned, so -1 arrives as 0xFFFFFFFF and fails the first test before it can index
  // the array.
  if (id > 7 || !contexts[id]) return err(kInvalid);
  contexts[id] = false;
  return 0;
}

uint64_t sceNpTusSetVariable(uint64_t, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                             uint64_t) {
  uint32_t slot = uint32_t(r4);
  // Printed ahead of the checks, so refused calls show in the log too.
  print_set(slot, int64_t(r5));
  if (!initialized) return err(kNotInit);
  if (slot >= kSlots) return err(kInvalid);
  store_variable(slot, int64_t(r5));
  return 0;
}

uint64_t sceNpTusGetVariable(uint64_t, uint64_t, uint64_t r5, uint64_t r6, uint64_t, uint64_t, uint64_t,
                             uint64_t) {
  uint32_t slot = uint32_t(r5);
  if (!initialized) return err(kNotInit);
  if (slot >= kSlots || !np_range(r6, 40)) return err(kInvalid);
  // A deleted variable answers like one that was never stored.
  if (!variables[slot].set) return err(kNotSet);
  put_record(r6, slot);
  return 0;
}

uint64_t sceNpTusTryAndSetVariable(uint64_t, uint64_t r4, uint64_t, uint64_t r6, uint64_t r7, uint64_t, uint64_t,
                                   uint64_t) {
  uint32_t slot = uint32_t(r4);
  print_set(slot, int64_t(r6));
  if (!initialized) return err(kNotInit);
  // The record pointer is optional, but a bad one is refused before the store, so a failed call
  // changes nothing.
  if (slot >= kSlots || (r7 && !np_range(r7, 40))) return err(kInvalid);
  store_variable(slot, int64_t(r6));
  if (r7) put_record(r7, slot);
  return 0;
}

uint64_t sceNpTusAddAndGetVariable(uint64_t, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t, uint64_t, uint64_t,
                                   uint64_t) {
  uint32_t slot = uint32_t(r4);
  // This check comes first, even before the one for Init, because the sum below reads the slot in
  // order to print the result.
  if (slot >= kSlots) return err(kInvalid);
  // Two's complement: an overflowing sum wraps instead of being undefined.
  int64_t current = variables[slot].set ? variables[slot].value : 0;
  // r5 carries a signed amount as raw bits: with 5 stored, an r5 of all ones adds -1 and gives 4.
  int64_t value = int64_t(uint64_t(current) + r5);
  print_set(slot, value);
  if (!initialized) return err(kNotInit);
  if (r6 && !np_range(r6, 40)) return err(kInvalid);
  store_variable(slot, value);
  if (r6) put_record(r6, slot);
  return 0;
}

uint64_t sceNpTusDeleteMultiSlotVariable(uint64_t, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t,
                                         uint64_t, uint64_t) {
  return for_each_id(r4, r5, [](uint32_t id) { variables[id].set = 0; }) ? 0 : err(kInvalid);
}

uint64_t sceNpTusSetData(uint64_t, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t r7, uint64_t, uint64_t,
                         uint64_t) {
  uint32_t slot = uint32_t(r4), size = uint32_t(r6);
  std::printf("[sceNpTus] SetData(slot=%u, size=%u)\n", slot, size);
  if (!initialized) return err(kNotInit);
  // Everything is checked before the old contents are touched. The source pointer is needed even
  // for size 0, and the optional r7 block is 388 bytes: a status word and 384 bytes of info.
  if (slot >= kSlots || !r5 || (size && !guest_range_ok(uint32_t(r5), size)) ||
      (r7 && !np_range(r7, 4 + kInfoBytes)))
    return err(kInvalid);
  tus_data_slot& s = slots[slot];
  // The old buffer goes before the new one is allocated, so running out of memory loses the
  // earlier data as well.
  free_data(s);
  // A failed copy leaves the slot not set: no later read copies from a lost buffer.
  s.set = 0;
  s.size = 0;
  // An empty store still allocates one byte: malloc(0) may return null, which would look like a
  // failure here.
  uint8_t* copy = fail_next_alloc ? nullptr : static_cast<uint8_t*>(std::malloc(size ? size : 1));
  fail_next_alloc = false;
  if (!copy) return err(kNoMemory);
  if (size) guest_read_bytes(uint32_t(r5), copy, size);
  s.data = copy;
  s.size = size;
  s.set = 1;
  s.status = 0;
  // Without this, a store with no r7 block would keep the info of the slot's previous contents.
  std::memset(s.info, 0, kInfoBytes);
  if (r7) {
    s.status = guest_read32(uint32_t(r7));
    guest_read_bytes(uint32_t(r7) + 4, s.info, kInfoBytes);
  }
  return 0;
}

uint64_t sceNpTusGetData(uint64_t, uint64_t, uint64_t r5, uint64_t r6, uint64_t r7, uint64_t r8, uint64_t r9,
                         uint64_t) {
  uint32_t slot = uint32_t(r5), room = uint32_t(r7);
  if (!initialized) return err(kNotInit);
  if (slot >= kSlots) return err(kInvalid);
  tus_data_slot& s = slots[slot];
  if (!s.set || !s.data) return err(kNotSet);
  // A short buffer gets the first part only: with 100 bytes stored and room for 64, 64 are copied
  // while r8 still receives 100. A null r6 lets the caller ask for the size alone.
  uint32_t n = s.size < room ? s.size : room;
  if ((r6 && n && !guest_range_ok(uint32_t(r6), n)) || (r8 && !np_range(r8, 4)) ||
      (r9 && !np_range(r9, 4 + kInfoBytes)))
    return err(kInvalid);
  if (r6 && n) guest_write_bytes(uint32_t(r6), s.data, n);
  if (r8) np_put<uint32_t>(r8, s.size);
  if (r9) {
    np_put<uint32_t>(r9, s.status);
    guest_write_bytes(uint32_t(r9) + 4, s.info, kInfoBytes);
  }
  return 0;
}

uint64_t sceNpTusDeleteMultiSlotData(uint64_t, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                                     uint64_t) {
  return for_each_id(r4, r5,
                     [](uint32_t id) {
                       // Unset slots are passed over. Status and info are not cleared, since the
                       // next SetData overwrites them.
                       if (!slots[id].set) return;
                       free_data(slots[id]);
                       slots[id].set = 0;
                       slots[id].size = 0;
                     })
             ? 0
             : err(kInvalid);
}

uint64_t sceNpTusPollAsync(uint64_t, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  return np_put_opt<int32_t>(r4, 0) ? 0 : err(kInvalid);
}

uint64_t sceNpTusAbortRequest(TW_HLE_ARGS) { return 0; }

TW_HLE_MAIN(sceNpTusInit, sceNpTusInit);
TW_HLE_MAIN(sceNpTusTerm, sceNpTusTerm);
TW_HLE_MAIN(sceNpTusCreateCtx, sceNpTusCreateCtx);
TW_HLE_MAIN(sceNpTusDestroyCtx, sceNpTusDestroyCtx);
TW_HLE_MAIN(sceNpTusSetVariable, sceNpTusSetVariable);
TW_HLE_MAIN(sceNpTusGetVariable, sceNpTusGetVariable);
TW_HLE_MAIN(sceNpTusTryAndSetVariable, sceNpTusTryAndSetVariable);
TW_HLE_MAIN(sceNpTusAddAndGetVariable, sceNpTusAddAndGetVariable);
TW_HLE_MAIN(sceNpTusDeleteMultiSlotVariable, sceNpTusDeleteMultiSlotVariable);
TW_HLE_MAIN(sceNpTusSetData, sceNpTusSetData);
TW_HLE_MAIN(sceNpTusGetData, sceNpTusGetData);
TW_HLE_MAIN(sceNpTusDeleteMultiSlotData, sceNpTusDeleteMultiSlotData);
TW_HLE_MAIN(sceNpTusPollAsync, sceNpTusPollAsync);
// The wait shares the poll's body and so returns without blocking.
TW_HLE_MAIN(sceNpTusWaitAsync, sceNpTusPollAsync);
TW_HLE_MAIN(sceNpTusAbortRequest, sceNpTusAbortRequest);
