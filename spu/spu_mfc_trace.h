// Diagnostic traces of the SPU channels and the MFC. Every switch is read once; with
// all of them off the callers pay one test (spu_channel_traces_on / spu_mfc_traces_on).
#pragma once
#include <cstdint>

#include "core/env.h"

struct spu_context;

// Bit 0: a channel trace is on; bit 1: an MFC trace is on. Inline: every channel
// write and atomic command tests it.
extern const env_cached<uint8_t> spu_trace_kinds;
inline bool spu_channel_traces_on() { return spu_trace_kinds.get() & 1; }
inline bool spu_mfc_traces_on() { return spu_trace_kinds.get() & 2; }

// Channels: op 0 a write, 1 a read, 2 a count; the value written, read or counted.
void spu_trace_channel(spu_context* ctx, int op, uint32_t channel, uint32_t value);
// An outbound (28) or outbound interrupt (30) mailbox write, after the push.
void spu_trace_mbox(spu_context* ctx, uint32_t channel, uint32_t value);
// MFC_WrTagUpdate with the completed-tags mask.
void spu_trace_tag_update(spu_context* ctx, uint32_t value, uint32_t completed);

// MFC: a command as written to MFC_Cmd (atomic ones included).
void spu_trace_command(spu_context* ctx, uint32_t op, uint32_t lsa, uint64_t ea, uint32_t size, uint32_t tag);
// A transfer of bad size or alignment (before SPU_DMA_LAX decides).
void spu_trace_bad_transfer(spu_context* ctx, uint32_t op, uint32_t lsa, uint64_t ea, uint32_t size);
// A GET or PUT that moved its bytes.
void spu_trace_transfer(spu_context* ctx, uint32_t op, uint32_t lsa, uint32_t ea, uint32_t size);
// An atomic command's outcome. why: for PUTLLC, 0 stored, 1 no reservation, 2 another
// line reserved, 3 the line changed.
void spu_trace_atomic(spu_context* ctx, uint32_t cmd, uint32_t line, uint32_t lsa, uint32_t status, int why);

// Before a PUT copies (SPU_H2LSRC compares the LS with the guest bytes it replaces).
void spu_trace_before_put(spu_context* ctx, uint32_t lsa, uint32_t ea, uint32_t size);
// A streak of identical transfers that passed the repeat limit has ended.
void spu_trace_repeat_streak(spu_context* ctx, uint32_t eal, uint32_t lsa, uint32_t count, uint64_t ms);
// A GET bound ("bind") or freed ("free") a resident code region.
void spu_trace_region(spu_context* ctx, const char* what, uint32_t lsa, uint32_t size, uint32_t ea, int32_t image);

// Always on, bounded per process: the commands of SPURS policy modules and the job
// command lists image 2 fetches into LS 0xC00.
void spu_trace_pm_command(spu_context* ctx, uint32_t op, uint32_t lsa, uint64_t ea, uint32_t size, uint32_t tag);
void spu_trace_job_list_get(spu_context* ctx, uint32_t ea, uint32_t size);

// The thread's last 64 GETs {ea, lsa, size, pc}, oldest first (kept while
// VESK_PARK_LSDUMP is set); answers how many are filled.
uint32_t spu_trace_recent_gets(uint32_t out[64][4]);
