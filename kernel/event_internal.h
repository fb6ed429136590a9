// Shared between the event-queue, event-port and event-flag files.
#pragma once
#include <cstdint>

#include "core/error_codes.h"
#include "core/guest_mem.h"
#include "core/syscall.h"

namespace lv2_evt {


// An event as the guest reads it: four big-endian doublewords.
struct event_record {
  be<uint64_t> source, data1, data2, data3;
};

// The per-call receive and send lines: on when set and not beginning with '0';
// when unset, on whenever standard error is not a terminal.
bool verbose();

// Attribute block shared by queues and flags: +0 protocol, +4 type, +8 name.
struct attr_block {
  uint32_t protocol = 0, type = 0;
  char name[8] = {};
};
bool read_attr(uint32_t ea, attr_block* out);

void flag_table_clear();

}  // namespace lv2_evt
