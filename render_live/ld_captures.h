// The present's opt-in captures: the all-surface dump, the frame dump, the video
// recording through the external encoder, the present check and the present CSV.
#pragma once
#include <cstdint>

#include "render_live/ld_surfaces.h"

void ld_captures_reset();
void ld_capture_surface_dump();
// The frame-dump counter value this present takes (advancing it), or -1 when the
// present is not considered for a frame dump. Taken before the surface is chosen.
int64_t ld_capture_frame_dump_take();
// The frame dump (when counter value c is due) and the recording, of the presented surface.
void ld_capture_frame(const LdSurface& s, int64_t c);
void ld_capture_present_check(uint32_t slot);
void ld_present_csv();
// Ends the recording: the pipe closed, the encoder given at most 5 s to finish (at exit).
void ld_record_close();
// The guest status printouts of PS1_PC (every 5 seconds from the present); the
// video-memory ready mark they set.
void ld_ps1_status();
bool ld_ps1_vram_ready();
