// The legacy renderer's recording diagnostics: the per-second vertex statistics that
// the draws feed while VTX_STATS is set, the listing of vertex-attribute layouts
// (VP_ATTRS, with VP_ATTRS_DUMP's look at one attribute's data), and debug names on
// GPU objects while a frame debugger is attached. Frame-clock thread only; nothing
// here changes what is drawn.
#pragma once
#include <cstdint>

#include "gcm/rsx_backend.h"

struct GpuObject;

constexpr uint32_t kVtxStatsCounters = 88;
// Counter indices.
constexpr uint32_t kVtxStatIndexedPrim = 0;  // + RSX primitive 0-10
constexpr uint32_t kVtxStatArrayPrim = 11;   // + RSX primitive 0-10
constexpr uint32_t kVtxStatIndexRefs = 22;
constexpr uint32_t kVtxStatArrayVertices = 23;
constexpr uint32_t kVtxStatDistinct = 24;
constexpr uint32_t kVtxStatIndexRange = 25;
constexpr uint32_t kVtxStatConversions = 26;
constexpr uint32_t kVtxStatWritten = 27;
constexpr uint32_t kVtxStatAttributes = 28;  // + 5 x type + size slot
constexpr uint32_t kVtxStatByEnabled = 68;   // + enabled attributes 0-16
constexpr uint32_t kVtxStatFreqDivided = 85;
constexpr uint32_t kVtxStatHighIndices = 86;
constexpr uint32_t kVtxStatUploadTicks = 87;

struct VtxStatsCounters {
  uint64_t c[kVtxStatsCounters];
  int64_t last_report;  // performance-counter time of the last report, 0 none
};
extern VtxStatsCounters vtx_stats_counters;

// The clock of the reports (tests put a clock of their own here).
extern int64_t (*legacy_diag_counter)();
extern int64_t (*legacy_diag_frequency)();

// VTX_STATS, read once.
bool legacy_vtx_stats_enabled();
// The periodic report: the first call only stores the time; a call 5 s after the last
// report prints three lines and zeroes the counters.
void legacy_vtx_stats();
// One draw's share of the counters: the primitive, the state's enabled attributes,
// and (array draws) the vertices asked for.
void legacy_vtx_stats_count_draw(const RsxState* s, bool indexed, uint32_t primitive, uint32_t count);
// An indexed draw's indices: references, distinct ones, their range and those >= 2^20.
void legacy_vtx_stats_count_indices(const uint32_t* indices, uint32_t n);
// The vertices a draw wrote (each converted once).
void legacy_vtx_stats_count_written(uint32_t vertices);

// The attribute listing of the vertex-program draw paths (VP_ATTRS).
void legacy_dump_vp_attributes(const RsxState* s);

// Names a GPU object (printf-style, at most 159 characters) while the frame-debugger
// interface is loaded; otherwise nothing.
void legacy_set_debug_name(GpuObject* object, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Tests: forgets the counters, the report time and the listed masks.
void legacy_diag_reset();
