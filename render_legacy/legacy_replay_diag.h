// The replay's diagnostic steps: record filters and listings, the fixed pass's debug
// lines, the per-frame probes and [PERF] accounting, the offscreen read-back, the
// info-queue dump, the back-buffer BMP dump and the frame-capture triggers. Each is
// called by render_frame at its place in the frame; all of them do nothing unless
// their switch is set, but for the draw tracker and the frame-budget reset, which run
// in every replay. Frame-clock thread only.
#pragma once
#include <cstdint>

struct DrawRecord;
struct GpuCommandList;
struct GpuResource;

// After the glyph atlas, before the target pass: RTT_DUMP's listing and the record
// filters. They may drop, reorder or copy records; *count never grows past 2048.
void legacy_diag_filter_records(DrawRecord* records, uint32_t* count);

// In the fixed pass, once its transform is set (D3D12_IQ's lines). transform is the
// matrix set as root constants, have_transform whether it came from the guest's
// constants; fixed_vertices the fixed vertex buffer (36-byte vertices) written up to
// fixed_write_offset bytes.
void legacy_diag_fixed_pass_lines(const float transform[16], bool have_transform, const DrawRecord* records,
                                  uint32_t record_count, const uint8_t* fixed_vertices, uint32_t fixed_write_offset);

// After both passes, before the frame reset: MEMPEEK, VRAMSCAN, FRAME_BUDGET (and the
// reset of its counters), the [PERF] accounting and the draw tracker. The seconds are
// this replay's "render_frame" and "prepass" times (0 while PERF is off).
void legacy_diag_frame_end(double render_frame_seconds, double prepass_seconds);

// After the frame reset, with the list still open: RTT_SAVERT's copy into its
// read-back buffer.
void legacy_diag_rtt_savert_copy(GpuCommandList* list);

// After the list was executed: the D3D12_IQ info-queue dump.
void legacy_diag_info_queue();

// Writes the read-back back buffer (RGBA8 rows row_pitch apart, width x height) as
// the next BMP of dump_name ("frame", or "screencopy" for the frame copy's dump).
// The caller has waited for the GPU. Nothing without a read-back buffer.
void legacy_dump_frame_bmp(GpuResource* readback, uint32_t row_pitch, uint32_t width, uint32_t height,
                           const char* dump_name);

// After the dumps: writes rt_save.bmp when a RTT_SAVERT copy is pending; it waits for
// the GPU first unless this replay already did for its frame dump.
void legacy_diag_rtt_savert_write(bool frame_dumped);

// The F12 capture: with *capture_request set and last_frame_records non-zero, lowers
// the request and captures back buffer back_index with the frame's records.
void legacy_diag_f12_capture(uint32_t* capture_request, uint32_t back_index, uint32_t last_frame_records);

// RSX_CAP's scheduled captures of back buffer back_index.
void legacy_diag_rsx_cap(uint32_t back_index, uint32_t last_frame_records);
