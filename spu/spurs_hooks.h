// What the core asks of SPURS before that library's own module answers it.
#pragma once
#include <cstdint>
#include <memory>

// The SPURS instance and the taskset of the most recently created taskset (0 when none).
void spurs_last_taskset(uint32_t* spurs, uint32_t* taskset);
// The queue attached to a SPURS event port (0: none, or a port above 63).
uint32_t spurs_port_queue(uint32_t port);
// The local store of the last finished job of the job chain at this guest address
// (null: none). The copy stays valid while the caller holds it.
std::shared_ptr<const uint8_t[]> spurs_job_last_ls(uint32_t chain);
