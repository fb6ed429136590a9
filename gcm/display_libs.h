// The display libraries answered by HLE: cellAvconfExt (audio-output capabilities
// and the video gamma), cellResc (the resolution converter, whose flips go through
// the graphics library's flip path) and cellVideoOut (the one video output).
#pragma once
#include <cstdint>

// cellAvconfExt
extern float video_gamma;  // 1.0 at start
// PS3_DISPLAY_GAMMA when it is a positive number (read once), else video_gamma.
float cellAvconfExt_display_gamma();

// cellResc
struct resc_state_t {
  bool initialised;
  uint32_t display_mode;  // 4 at start
  uint32_t flip_handler, vblank_handler;
  uint32_t next_buffer;
  uint8_t flip_status;
  uint64_t flip_count;
};
extern resc_state_t resc_state;

// cellVideoOut
struct video_out_state_t {
  uint8_t resolution_id, format, aspect;
  uint32_t pitch;
};
extern video_out_state_t video_out_state;
struct video_resolution {
  uint32_t width, height, pitch;
};
// Width, height and pitch of a resolution id (ids outside 1-13 count as 1280 x 720).
video_resolution video_out_resolution(uint32_t id);
// Sets the output's resolution id; answers its pitch.
uint32_t cellVideoOut_set_resolution(uint32_t id);
