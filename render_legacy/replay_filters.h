// The record filters and the record listing of the replay: debug switches that cut,
// keep or reorder a frame's records before anything of it is recorded for the GPU
// (RTT_PASS, DRAW_LIMIT, DRAW_SKIP_TEX, DRAW_KEEP_TEX, DRAW_LAST_TEX) and RTT_DUMP's
// listing. They never create records and never exceed 2048. Frame-clock thread only.
#pragma once
#include <cstdint>

struct DrawRecord;

// Lists (RTT_DUMP) and filters the first min(count, 2048) records in place; answers
// the count that remains (at most 2048).
uint32_t legacy_filter_records(DrawRecord* records, uint32_t count);

// A texture-valued switch: a hexadecimal RSX offset, or "du..." for RSX_DBG_VTX's;
// 0 (off) when unset or malformed.
uint32_t legacy_texture_switch(const char* name);

// Tests: forgets the listing's frame count.
void legacy_filters_reset();
