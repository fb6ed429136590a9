// cellSail: nothing is played. Players and descriptors are kept in tables, commands
// move a player's state and report the events a title waits for to the player's
// callback, so that a title driving the player sees its commands complete.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>

#include "core/env.h"
#include "core/error_codes.h"
#include "core/guest_call.h"
#include "core/guest_mem.h"
#include "core/hle.h"
#include "media/image_source.h"
#include "media/media_hle.h"

namespace {
constexpr uint32_t kSailNotInit = 0x80610701, kSailAlready = 0x80610702, kSailInvalid = 0x80610703,
                   kSailNoInfo = 0x80610706, kSailNoFree = 0x80610707;
constexpr size_t kUriMax = 511;

// Carries a 32-bit code into the 64-bit result that the entry points return.
uint64_t err(uint32_t code) { return lv2_err(code); }

// used[0] alone decides whether a record is taken. These records stand apart from g_players, which
// cellSailPlayerInitialize2 fills, so an index handed out from here is not an index into that
// table.
struct sail_create_record {
  int32_t used[2];
  uint32_t args[2];
};
// A player is identified by object, the guest address of its structure, and not by its place in
// the table. state holds the last number a command set and starts at 0.
struct sail_player {
  uint32_t object, allocator, callback, callback_arg;
  int32_t in_use, state;
};
// The guest knows a descriptor by its index in g_desc. The whole record is zeroed both when it is
// taken and when it is freed.
struct sail_descriptor {
  int32_t in_use, stream_type;
  uint32_t player;
  char uri[kUriMax + 1];
};

uint8_t g_initialised;
sail_create_record g_create[4];
sail_player g_players[4];
sail_descriptor g_desc[16];

// Compares the low 32 bits of the register, as object is a 32-bit guest address. in_use is tested
// too because a destroyed player keeps its old address in the table.
sail_player* sail_find(uint64_t object) {
  for (sail_player& p : g_players)
    if (p.in_use && p.object == uint32_t(object)) return &p;
  return nullptr;
}
// The full 64-bit value is compared before it is used as an index, so 16, or a number with high
// bits set, gives nullptr.
sail_descriptor* sail_desc(uint64_t d) { return d <= 15 && g_desc[d].in_use ? &g_desc[d] : nullptr; }

// Clears n bytes of a guest object; false (nothing cleared) when they leave the guest space.
bool sail_clear_guest(uint32_t ea, uint32_t n) { return image_record(ea, n) && guest_fill(ea, 0, n); }

std::string sail_uri(uint32_t ea) { return ea ? guest_read_string(ea, kUriMax) : std::string("null"); }

// One callback message. major and minor travel packed in a single 64-bit argument: {2, 10, 0,
// false} arrives as 0x000000020000000A, with 0 for both parameters.
struct sail_event {
  uint32_t major, minor, param;
  bool second_is_arg;  // the command's second argument as the second parameter
};
// Reports the events in order; the hook and the callback are read again before
// each, and once either is gone the rest are skipped.
void sail_events(const sail_player& p, std::initializer_list<sail_event> events, uint64_t arg = 0) {
  for (const sail_event& e : events) {
    guest_call_fn hook = g_guest_call_hook;
    if (!hook || !p.callback) return;
    hook(p.callback, p.callback_arg, (uint64_t(e.major) << 32) | e.minor, e.param, e.second_is_arg ? arg : 0, 0,
         0, 0, 0);
  }
}

uint64_t sail_if_player(uint64_t player) { return sail_find(player) ? 0 : err(kSailInvalid); }
uint64_t sail_if_desc(uint64_t d) { return sail_desc(d) ? 0 : err(kSailInvalid); }

// A command: the state it sets (-1 none), then its events.
uint64_t sail_command(uint64_t player, int32_t state, std::initializer_list<sail_event> events, uint64_t arg = 0) {
  sail_player* p = sail_find(player);
  if (!p) return err(kSailInvalid);
  // The state is set before any event goes out, so a callback that calls cellSailPlayerGetState
  // during Boot already reads 3.
  if (state >= 0) p->state = state;
  sail_events(*p, events, arg);
  return 0;
}
}  // namespace

uint64_t cellSailInit(MEDIA_HLE_ARGS) {
  std::printf("[cellSail] Init()\n");
  if (g_initialised) return err(kSailAlready);
  // Create records are released here and nowhere else: cellSailTerm leaves them as they are. Four
  // successful cellSailPlayerCreate calls use up the table until Term and then Init have run.
  std::memset(g_create, 0, sizeof g_create);
  g_initialised = 1;
  return 0;
}
TW_HLE_MAIN(cellSailInit, cellSailInit);

uint64_t cellSailTerm(MEDIA_HLE_ARGS) {
  std::printf("[cellSail] Term()\n");
  g_initialised = 0;
  return 0;
}
TW_HLE_MAIN(cellSailTerm, cellSailTerm);

// Hands out the lowest free record index, 0 to 3, through r7. The output address is checked before
// a record is taken, so a failed call uses none up.
uint64_t cellSailPlayerCreate(MEDIA_HLE_ARGS) {
  std::printf("[cellSail] PlayerCreate()\n");
  if (!g_initialised) return err(kSailNotInit);
  const uint32_t out = image_record(r7, 4);
  if (!out) return err(kSailInvalid);
  for (uint32_t i = 0; i < 4; ++i) {
    if (g_create[i].used[0]) continue;
    g_create[i] = sail_create_record{{1, 1}, {uint32_t(r5), uint32_t(r6)}};
    guest_write32(out, i);
    return 0;
  }
  return err(kSailNoFree);
}
TW_HLE_MAIN(cellSailPlayerCreate, cellSailPlayerCreate);

uint64_t cellSailPlayerInitialize2(MEDIA_HLE_ARGS) {
  const uint32_t self = uint32_t(r3);
  std::printf("[cellSail] PlayerInitialize2(self=0x%08X alloc=0x%08X cb=0x%08X)\n", self, uint32_t(r4),
              uint32_t(r5));
  if (!self) return err(kSailInvalid);
  if (env_set("PS3_NO_SAIL")) {
    std::printf("[cellSail] PS3_NO_SAIL -- reporting player creation failure\n");
    return err(kSailInvalid);
  }
  // Cleared before the player is entered in the table, so an object that leaves the guest space
  // fails without taking an entry.
  if (!sail_clear_guest(self, 512)) return err(kSailInvalid);
  for (sail_player& p : g_players) {
    if (p.in_use) continue;
    p = sail_player{self, uint32_t(r4), uint32_t(r5), uint32_t(r6), 1, 0};
    break;
  }
  return 0;  // a fifth player is not recorded
}
TW_HLE_MAIN(cellSailPlayerInitialize2, cellSailPlayerInitialize2);

uint64_t cellSailPlayerDestroy(MEDIA_HLE_ARGS) {
  std::printf("[cellSail] PlayerDestroy(%u)\n", uint32_t(r3));
  sail_player* p = sail_find(r3);
  if (!p) return err(kSailInvalid);
  // Clearing in_use is what hides the entry from sail_find. The guest object's memory is not
  // touched and no event is sent.
  p->in_use = 0;
  p->state = 0;
  return 0;
}
TW_HLE_MAIN(cellSailPlayerDestroy, cellSailPlayerDestroy);

uint64_t cellSailPlayerBoot(MEDIA_HLE_ARGS) {
  std::printf("[cellSail] PlayerBoot(%u)\n", uint32_t(r3));
  // Of the three events only the middle one carries r4, as its second parameter; the other two
  // send 0 there.
  return sail_command(r3, 3, {{3, 0, 1, false}, {2, 1, 0, true}, {3, 0, 2, false}}, r4);
}
TW_HLE_MAIN(cellSailPlayerBoot, cellSailPlayerBoot);

uint64_t cellSailPlayerOpenStream(MEDIA_HLE_ARGS) {
  std::printf("[cellSail] PlayerOpenStream(%u, \"%s\") - stub\n", uint32_t(r3), sail_uri(uint32_t(r4)).c_str());
  // The -1 keeps the state, so a player booted to 3 still reads 3 after opening a stream. The URI
  // goes to the log and is not stored.
  return sail_command(r3, -1, {{3, 0, 3, false}, {2, 2, 0, false}, {3, 0, 4, false}});
}
TW_HLE_MAIN(cellSailPlayerOpenStream, cellSailPlayerOpenStream);

uint64_t cellSailPlayerCloseStream(MEDIA_HLE_ARGS) {
  return sail_command(r3, -1, {{3, 0, 8, false}, {2, 3, 0, false}, {3, 0, 2, false}});
}
TW_HLE_MAIN(cellSailPlayerCloseStream, cellSailPlayerCloseStream);

uint64_t cellSailPlayerStart(MEDIA_HLE_ARGS) {
  std::printf("[cellSail] PlayerStart(%u)\n", uint32_t(r3));
  // Start, Stop and Cancel all set state 5, so each of them ends a pause, which is state 4.
  return sail_command(r3, 5,
                      {{3, 0, 5, false}, {2, 10, 0, false}, {3, 0, 6, false}, {3, 0, 7, false}, {3, 0, 4, false}});
}
TW_HLE_MAIN(cellSailPlayerStart, cellSailPlayerStart);

uint64_t cellSailPlayerStop(MEDIA_HLE_ARGS) {
  std::printf("[cellSail] PlayerStop(%u)\n", uint32_t(r3));
  return sail_command(r3, 5, {{3, 0, 7, false}, {2, 11, 0, false}, {3, 0, 4, false}});
}
TW_HLE_MAIN(cellSailPlayerStop, cellSailPlayerStop);

// The empty list means that no callback is made; the change shows through cellSailPlayerGetState
// and cellSailPlayerIsPaused.
uint64_t cellSailPlayerPause(MEDIA_HLE_ARGS) { return sail_command(r3, 4, {}); }
TW_HLE_MAIN(cellSailPlayerPause, cellSailPlayerPause);

uint64_t cellSailPlayerCancel(MEDIA_HLE_ARGS) { return sail_command(r3, 5, {}); }
TW_HLE_MAIN(cellSailPlayerCancel, cellSailPlayerCancel);

uint64_t cellSailPlayerGetState(MEDIA_HLE_ARGS) {
  const sail_player* p = sail_find(r3);
  const uint32_t out = image_record(r4, 4);
  if (!p || !out) return err(kSailInvalid);
  guest_write32(out, uint32_t(p->state));
  return 0;
}
TW_HLE_MAIN(cellSailPlayerGetState, cellSailPlayerGetState);

// A known player reports 0 streams whatever was opened. cellSailPlayerGetStreamInfo agrees with
// this: valid arguments get kSailNoInfo there and nothing is written.
uint64_t cellSailPlayerGetStreamNum(MEDIA_HLE_ARGS) {
  const uint32_t out = image_record(r4, 4);
  if (!sail_find(r3) || !out) return err(kSailInvalid);
  guest_write32(out, 0);
  return 0;
}
TW_HLE_MAIN(cellSailPlayerGetStreamNum, cellSailPlayerGetStreamNum);

uint64_t cellSailPlayerGetStreamInfo(MEDIA_HLE_ARGS) {
  return err(sail_find(r3) && image_record(r5, 4) ? kSailNoInfo : kSailInvalid);
}
TW_HLE_MAIN(cellSailPlayerGetStreamInfo, cellSailPlayerGetStreamInfo);

uint64_t cellSailPlayerIfValid(MEDIA_HLE_ARGS) { return sail_if_player(r3); }
TW_HLE_MAIN(cellSailPlayerSetSoundAdapter, cellSailPlayerIfValid);
TW_HLE_MAIN(cellSailPlayerSetGraphicsAdapter, cellSailPlayerIfValid);

uint64_t cellSailPlayerIsPaused(MEDIA_HLE_ARGS) {
  const sail_player* p = sail_find(r3);
  // An unknown player counts as not paused; no error code is returned here.
  return p && p->state == 4 ? 1 : 0;
}
TW_HLE_MAIN(cellSailPlayerIsPaused, cellSailPlayerIsPaused);

uint64_t cellSailPlayerSetRepeatMode(MEDIA_HLE_ARGS) {
  std::printf("[cellSail] SetRepeatMode(%u, %d)\n", uint32_t(r3), int32_t(r4));
  // For a known player the result is the requested mode itself, passed through lv2_err, and the
  // mode is not stored.
  return sail_find(r3) ? lv2_err(uint32_t(r4)) : err(kSailInvalid);
}
TW_HLE_MAIN(cellSailPlayerSetRepeatMode, cellSailPlayerSetRepeatMode);

uint64_t cellSailPlayerCreateDescriptor(MEDIA_HLE_ARGS) {
  const std::string uri = sail_uri(uint32_t(r6));
  std::printf("[cellSail] CreateDescriptor(player=%u, type=%d, uri=\"%s\")\n", uint32_t(r3), int32_t(r4),
              uri.c_str());
  const uint32_t out = image_record(r7, 4);
  // Checked before a slot is looked for, so a bad address cannot leave a descriptor taken whose
  // index the guest never received.
  if (!out) return err(kSailInvalid);
  int d = image_lowest_free(g_desc, 16, [](const sail_descriptor& s) { return s.in_use != 0; });
  if (d < 0) return err(kSailNoFree);
  sail_descriptor& s = g_desc[d];
  // The zeroing supplies the terminator that the memcpy below does not copy: at most 511 bytes go
  // into the 512-byte array, so the last one stays 0.
  s = sail_descriptor{};
  s.in_use = 1;
  s.stream_type = int32_t(r4);
  s.player = uint32_t(r3);
  std::memcpy(s.uri, uri.data(), std::min(uri.size(), kUriMax));
  guest_write32(out, uint32_t(d));
  return 0;
}
TW_HLE_MAIN(cellSailPlayerCreateDescriptor, cellSailPlayerCreateDescriptor);

uint64_t cellSailPlayerDestroyDescriptor(MEDIA_HLE_ARGS) {
  sail_descriptor* s = sail_desc(r4);
  if (!s) return err(kSailInvalid);
  *s = sail_descriptor{};
  return 0;
}
TW_HLE_MAIN(cellSailPlayerDestroyDescriptor, cellSailPlayerDestroyDescriptor);

uint64_t cellSailPlayerAddDescriptor(MEDIA_HLE_ARGS) {
  std::printf("[cellSail] AddDescriptor(player=%u, desc=%u)\n", uint32_t(r3), uint32_t(r4));
  // Adding and removing change no table; the result just tells whether the descriptor exists.
  return sail_if_desc(r4);
}
TW_HLE_MAIN(cellSailPlayerAddDescriptor, cellSailPlayerAddDescriptor);

uint64_t cellSailPlayerRemoveDescriptor(MEDIA_HLE_ARGS) { return sail_if_desc(r4); }
TW_HLE_MAIN(cellSailPlayerRemoveDescriptor, cellSailPlayerRemoveDescriptor);

uint64_t cellSailDescriptorCreateDatabase(MEDIA_HLE_ARGS) {
  std::printf("[cellSail] DescriptorCreateDatabase(desc=%u)\n", uint32_t(r3));
  return sail_if_desc(r3);
}
TW_HLE_MAIN(cellSailDescriptorCreateDatabase, cellSailDescriptorCreateDatabase);

uint64_t cellSailDescriptorIfValid(MEDIA_HLE_ARGS) { return sail_if_desc(r3); }
TW_HLE_MAIN(cellSailDescriptorDestroyDatabase, cellSailDescriptorIfValid);
TW_HLE_MAIN(cellSailDescriptorSetAutoSelection, cellSailDescriptorIfValid);

uint64_t cellSailDescriptorGetStreamType(MEDIA_HLE_ARGS) {
  const sail_descriptor* s = sail_desc(r3);
  const uint32_t out = image_record(r4, 4);
  if (!s || !out) return err(kSailInvalid);
  guest_write32(out, uint32_t(s->stream_type));
  return 0;
}
TW_HLE_MAIN(cellSailDescriptorGetStreamType, cellSailDescriptorGetStreamType);

uint64_t cellSailDescriptorGetUri(MEDIA_HLE_ARGS) {
  const sail_descriptor* s = sail_desc(r3);
  const uint32_t len = uint32_t(r5);
  // A length of 0 has no byte for the terminator.
  const uint32_t buf = len ? image_record(r4, len) : 0;
  if (!s || !buf) return err(kSailInvalid);
  // One byte of len is kept for the terminator, and the fill zeroes everything after the text. A
  // 4-character URI with len 3 gives 2 characters and 1 zero; with len 8 it gives 4 characters and
  // 4 zeros.
  const size_t n = std::min<size_t>(std::strlen(s->uri), len - 1);
  guest_write_bytes(buf, s->uri, n);
  guest_fill(buf + uint32_t(n), 0, len - n);
  return 0;
}
TW_HLE_MAIN(cellSailDescriptorGetUri, cellSailDescriptorGetUri);

uint64_t cellSailSoundAdapterInitialize(MEDIA_HLE_ARGS) {
  std::printf("[cellSail] SoundAdapterInitialize(self=0x%08X funcs=0x%08X)\n", uint32_t(r3), uint32_t(r4));
  // The adapter's 256 bytes are cleared; r4 is logged and not kept.
  return r3 && sail_clear_guest(uint32_t(r3), 256) ? 0 : err(kSailInvalid);
}
TW_HLE_MAIN(cellSailSoundAdapterInitialize, cellSailSoundAdapterInitialize);

uint64_t cellSailGraphicsAdapterInitialize(MEDIA_HLE_ARGS) {
  std::printf("[cellSail] GraphicsAdapterInitialize(self=0x%08X funcs=0x%08X)\n", uint32_t(r3), uint32_t(r4));
  return r3 && sail_clear_guest(uint32_t(r3), 256) ? 0 : err(kSailInvalid);
}
TW_HLE_MAIN(cellSailGraphicsAdapterInitialize, cellSailGraphicsAdapterInitialize);

uint64_t cellSailGraphicsAdapterSetPreferredFormat(MEDIA_HLE_ARGS) {
  std::printf("[cellSail] GraphicsAdapterSetPreferredFormat(self=0x%08X fmt=0x%08X)\n", uint32_t(r3), uint32_t(r4));
  return r3 ? 0 : err(kSailInvalid);
}
TW_HLE_MAIN(cellSailGraphicsAdapterSetPreferredFormat, cellSailGraphicsAdapterSetPreferredFormat);

uint64_t cellSailMemAllocatorInitialize(MEDIA_HLE_ARGS) {
  std::printf("[cellSail] MemAllocatorInitialize(allocator=0x%08X funcs=0x%08X)\n", uint32_t(r3), uint32_t(r4));
  const uint32_t self = image_record(r3, 8);
  if (!self) return err(kSailInvalid);
  // With no table given, the call succeeds and leaves the allocator's 8 bytes as they are.
  if (!r4) return 0;
  const uint32_t funcs = image_record(r4, 8);
  if (!funcs) return err(kSailInvalid);
  // Both words are read before either is written, so overlapping records copy correctly: with self
  // at funcs + 4, writing w0 first would replace the word that w1 comes from.
  const uint32_t w0 = guest_read32(funcs), w1 = guest_read32(funcs + 4);
  guest_write32(self, w0);
  guest_write32(self + 4, w1);
  return 0;
}
TW_HLE_MAIN(cellSailMemAllocatorInitialize, cellSailMemAllocatorInitialize);
