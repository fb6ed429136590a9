// sceNpMatching2 inside the network subsystem: the contexts with their room state,
// the request records, the event-data store and the buffer in which every result is
// built in guest layout, shared by the core, the room, search and signalling units.
#pragma once
#include <cstdint>
#include <mutex>
#include <vector>

#include "net/net_bytes.h"
#include "net/ubra.h"

constexpr uint32_t kM2NotInit = 0x80022C01, kM2AlreadyInit = 0x80022C02, kM2BadArg = 0x80022C03,
                   kM2NoContext = 0x80022C04, kM2NotStarted = 0x80022C05, kM2NotSent = 0x80022C06,
                   kM2BadContext = 0x80022C07, kM2NoData = 0x80022C08, kM2Malformed = 0x80022B01,
                   kM2Forbidden = 0x80022B13, kM2Full = 0x80022B19, kM2Gone = 0x80022B07;
constexpr int kM2Contexts = 8, kM2Members = 16, kM2Attrs = 16;
constexpr uint32_t kM2AttrBytes = 256;

struct matching2_attr {
  uint16_t id;
  uint8_t kind;  // 0 integer, 1 binary
  uint32_t value;
  uint16_t length;
  uint8_t data[kM2AttrBytes];
};
struct matching2_attr_table {
  matching2_attr e[kM2Attrs];
  int32_t count;
};

struct matching2_member {
  uint16_t member_id;
  uint32_t user_id;
  char online_id[17];
  uint32_t addr;  // network order
  uint16_t port;
  uint64_t join_time;  // microseconds since 1970
  matching2_attr_table attrs;
};

struct matching2_callback {
  uint32_t fn, arg;
};

struct matching2_context {
  uint32_t in_use, started;
  char comm_id[16];
  matching2_callback context_cb, room_event_cb, room_message_cb, signaling_cb, request_cb;
  // The room, cleared when a room is entered.
  uint32_t in_room;
  uint64_t room_id;
  uint16_t own_id, owner_id;
  uint8_t slots;
  uint32_t flags;
  matching2_attr_table external, internal;
  matching2_member members[kM2Members];
  int32_t member_count;
};

struct matching2_filter {
  uint8_t op;
  uint16_t id;
  uint32_t value;
};

struct matching2_request {
  uint16_t ctx;
  uint32_t id;
  uint16_t event;
  matching2_callback cb;
  // Search criteria.
  uint32_t range_start, range_size, flag_mask, flag_value;
  matching2_filter filters[8];
  uint32_t filter_count;
  uint16_t wanted[16];
  uint32_t wanted_count;
  // SetRoomDataInternal.
  uint32_t old_flags;
  uint8_t flags_changed, binary_changed;
};

// A result in guest layout: pointer words hold offsets into the bytes and become
// guest addresses when the data is copied out.
struct matching2_buf {
  std::vector<uint8_t> bytes;
  std::vector<uint32_t> relocs;
  uint32_t size() const { return uint32_t(bytes.size()); }
};

extern std::mutex matching2_lock;

// The context of an id, or null when the id is not 1 to 8 or not in use.
matching2_context* matching2_ctx(uint64_t ctx);
// Started with the relay connected.
bool matching2_online(const matching2_context* c);

// Null when the option parameter or the request-id out-word lies outside the guest space.
matching2_request* matching2_request_new(matching2_context* c, uint16_t ctx, uint16_t event, uint32_t opt,
                                         uint32_t id_out);
void matching2_complete(matching2_request* r, uint32_t error, matching2_buf* data);
uint32_t matching2_event_store(matching2_buf* data);
// Sends one request frame carrying r; on failure frees r. 0 or the guest error.
uint64_t matching2_send(matching2_request* r, uint8_t type, const std::vector<uint8_t>& payload, ubra_reply_fn reply);
// The request-callback error of a relay answer that is not the expected one.
uint32_t matching2_answer_error(const ubra_message* m);

uint32_t matching2_buf_reserve(matching2_buf* b, uint32_t count, uint32_t align);
void matching2_buf_put_ptr(matching2_buf* b, uint32_t at, uint32_t target);
void matching2_buf_put8(matching2_buf* b, uint32_t at, uint8_t v);
void matching2_buf_put16(matching2_buf* b, uint32_t at, uint16_t v);
void matching2_buf_put32(matching2_buf* b, uint32_t at, uint32_t v);
void matching2_buf_put64(matching2_buf* b, uint32_t at, uint64_t v);
// The array's offset (0 when the table has no entry of that kind) and its count.
uint32_t matching2_buf_put_attrs(matching2_buf* b, const matching2_attr_table& t, uint8_t kind, uint32_t* count);
void matching2_buf_put_user_info(matching2_buf* b, uint32_t at, const char* online_id);
// The room data internal record of c's room with its member records; its offset.
uint32_t matching2_buf_put_room_internal(matching2_buf* b, const matching2_context* c);

// Wire attributes: a table sent as a block, and a block parsed into a fresh table.
void matching2_attrs_wire(const matching2_attr_table& t, std::vector<uint8_t>& out);
void matching2_attrs_parse(const uint8_t* p, uint32_t length, matching2_attr_table* t);

// Room pushes and the signalling table.
void matching2_room_push(const ubra_message* m);
void matching2_signaling_schedule(matching2_context* c, uint16_t ctx, uint16_t member);
void matching2_signaling_cancel(uint16_t ctx, uint16_t member);
void matching2_signaling_event(matching2_context* c, uint16_t ctx, uint16_t member, uint16_t event);
void matching2_signaling_tick();
void matching2_reset_signaling_for_tests();

uint16_t matching2_ctx_id(const matching2_context* c);
