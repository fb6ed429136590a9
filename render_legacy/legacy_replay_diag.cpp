// The replay's diagnostic steps, each handing over to the module that serves its
// switches: the record filters, the probes and the captures. The fixed-pass lines,
// the frame-end probes, the read-back and the info queue are in replay_probes.cpp,
// the frame BMP dump in legacy_capture.cpp.
#include "render_legacy/legacy_replay_diag.h"

#include "render_legacy/legacy_capture.h"
#include "render_legacy/replay_filters.h"

void legacy_diag_filter_records(DrawRecord* records, uint32_t* count) {
  *count = legacy_filter_records(records, *count);
}

void legacy_diag_f12_capture(uint32_t* capture_request, uint32_t back_index, uint32_t last_frame_records) {
  legacy_f12_capture(capture_request, back_index, last_frame_records);
}

void legacy_diag_rsx_cap(uint32_t back_index, uint32_t last_frame_records) {
  legacy_scheduled_capture(back_index, last_frame_records);
}
