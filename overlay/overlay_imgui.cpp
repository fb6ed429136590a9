// The draw hook: ImGui's one-time set-up on the renderer's device, the replay of the
// captured input, the frame with the main window, and its drawing over the back buffer.
#include "overlay/overlay.h"

void overlayDraw(GpuDevice*, GpuCommandQueue*, GpuCommandList*, GpuResource*, GpuCpuHandle, uint32_t width,
                 uint32_t height) {
  if (width == 0 || height == 0) return;
}
