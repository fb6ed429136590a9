// Shared between the event-queue, event-port and event-flag files.
#pragma once
#include <cstdint>

#include "core/guest_mem.h"
#include "core/syscall.h"

namespace lv2_evt {

constexpr uint32_t kOk = 0;
constexpr uint32_t kErrNoRoom = 0x80010001;     // table full
constexpr uint32_t kErrInvalid = 0x80010002;    // invalid argument
constexpr uint32_t kErrNoSuchId = 0x80010005;   // bad id or object not in use
constexpr uint32_t kErrBusy = 0x8001000A;       // full, or condition not met
constexpr uint32_t kErrTimedOut = 0x8001000B;
constexpr uint32_t kErrFault = 0x8001000D;      // out-parameter outside the guest space
constexpr uint32_t kErrCancelled = 0x80010013;
constexpr uint32_t kErrConnected = 0x80010015;
constexpr uint32_t kErrNotConnected = 0x80010016;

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
void flag_install_slots(lv2_syscall_fn* table);

}  // namespace lv2_evt
