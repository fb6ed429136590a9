// Stand-ins of the shader path's per-draw calls.
#include "render_legacy/vp_draw.h"

int vp_translate_per_draw(const RsxState*) { return -1; }
void legacy_upload_draw_constants(uint32_t, int, DrawRecord*) {}
