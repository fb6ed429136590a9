// The vertex-program path's per-draw hooks of the recording: the vertex shader of a
// draw and its constants. Until the shader path exists a draw has no shader (-1)
// and nothing is uploaded.
#pragma once
#include <cstdint>

#include "gcm/rsx_backend.h"
#include "render_legacy/draw_record.h"

int vp_translate_per_draw(const RsxState* s);
void legacy_upload_draw_constants(uint32_t index, int vs_idx, DrawRecord* r);
