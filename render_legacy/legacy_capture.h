// Frame dumps and one-frame captures of the legacy renderer: the 24-bit BMP of the
// read-back back buffer, the capture directory (manifest of every record plus BMPs
// of the back buffer and the offscreen targets), and the two capture triggers of the
// replay (the F12 key and the RSX_CAP schedule). Frame-clock thread only.
#pragma once
#include <cstdint>
#include <string>

struct GpuResource;

struct LegacyCaptureState {
  uint32_t dump_counter;
  // The capture root that F12 chose (kept here, never written into the environment
  // that other threads read); empty when none.
  char root[64];
  uint32_t f12_taken;
  // RSX_CAP: start frame, count, interval (parsed once) and captures taken.
  uint8_t schedule_parsed;
  uint32_t cap_start, cap_count, cap_interval, cap_taken;
};
extern LegacyCaptureState legacy_capture_state;

// The numbered frame dumps are legacy_dump_frame_bmp (render_legacy/legacy_replay_diag.h).
// The capture root: F12's choice, else RSX_CAP_DIR, else "rsxcap".
std::string legacy_capture_root();
// The manifest text of a capture of the current record array.
std::string legacy_capture_manifest(uint32_t records);
// Writes the capture directory "<root>/frame_NN" of the frame just replayed from
// back buffer back_index; a file that cannot be written is left out.
void legacy_capture_frame(uint32_t back_index, uint32_t records, uint32_t number);
// The replay's triggers after the frame: the F12 request (kept until a frame with
// records is replayed) and the RSX_CAP schedule.
void legacy_f12_capture(uint32_t* capture_request, uint32_t back_index, uint32_t records);
void legacy_scheduled_capture(uint32_t back_index, uint32_t records);

// Tests: forgets counters, the root and the schedule.
void legacy_capture_reset();
