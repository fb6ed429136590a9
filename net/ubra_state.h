// State the relay client's two modules share: the connection record, the pending
// table and the peer table, all under ubra_lock.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "net/net_bytes.h"
#include "net/ubra.h"

struct ubra_client {
  int sock = -1;
  uint32_t last_seq = 0;
  std::vector<uint8_t> buf;  // receive buffer; its size is the capacity
  size_t filled = 0;
  std::deque<ubra_message> queue;
  uint64_t last_send_s = 0;  // on the monotonic clock: a clock set back must not stop keep-alives
  bool dead = false;
  uint32_t user_id = 0, connection_id = 0;
  bool relay_offered = false;
  uint32_t server_addr = 0, local_addr = 0;
  uint16_t server_port = 0;
};

struct ubra_pending {
  uint32_t seq = 0;  // 0: free
  ubra_reply_fn callback = nullptr;
  void* context = nullptr;
};

struct ubra_peer {
  uint32_t user_id = 0;  // 0: free
  uint32_t addr = 0;
  uint16_t port = 0;
  int probes_left = 0;
  uint64_t next_probe = 0, first_probe = 0, last_direct = 0;
  bool streams_relayed = false, datagrams_relayed = false;
};

extern std::mutex ubra_lock;
extern ubra_client* ubra_current;  // null when not connected
extern ubra_pending ubra_pending_table[kUbraPendingSlots];
extern ubra_peer ubra_peers[kUbraPeerRows];
extern std::atomic<ubra_room_fn> ubra_room_handler;
extern std::atomic<ubra_tick_fn> ubra_tick;

// Under ubra_lock: 1 with the next message, 0 none, -1 none and the connection dead.
// now_ms: the pump's reading of the clock.
int ubra_poll(ubra_client* c, uint64_t now_ms, ubra_message* out);
void ubra_close(ubra_client* c);
// Tests: the stream offers in flight dropped (a stream already taken is closed).
void ubra_offers_forget();
