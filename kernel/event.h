// LV2 event queues, ports and flags: what runtime producers (SPU, graphics, audio,
// timers) use to meet guest threads.
#pragma once
#include <cstdint>

struct lv2_event {
  uint64_t source, data1, data2, data3;
};

// 0, or 0xFFFFFFFF when the id is not 1-128, the queue is not in use or its ring is full.
uint32_t lv2_event_queue_send(uint32_t queue_id, uint64_t source, uint64_t d1, uint64_t d2, uint64_t d3);
uint32_t lv2_event_queue_find(uint64_t key);  // queue id or 0
void lv2_event_queue_cancel(uint32_t queue_id);
void lv2_event_queue_uncancel(uint32_t queue_id);
