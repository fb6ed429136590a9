// The overlay's own renderer of ImGui's draw data on the GPU layer: its shader-
// visible descriptor heap with a free list, one blended pipeline in the back
// buffer's format, the font texture, and upload buffers for 4 frames in flight.
// Frame-clock thread only.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include <imgui.h>

#include "host/gpu.h"

constexpr uint32_t kOverlaySrvCount = 64;
constexpr uint32_t kOverlayFramesInFlight = 4;

extern GpuDescriptorHeap* overlaySrvHeap;
extern uint32_t srvDescriptorSize;
extern std::vector<int> srvFreeList;  // free descriptors, the next one at the back

// Creates the heap and fills the free list (descriptor 0 handed out first).
bool overlaySrvHeapCreate(GpuDevice* device);
// Takes the next free descriptor; false (handles untouched) when none is left.
bool srvAlloc(GpuCpuHandle* cpu, GpuGpuHandle* gpu);
// Gives a descriptor back; one outside the heap or already free is refused.
void srvFree(GpuCpuHandle cpu, GpuGpuHandle gpu);

// The pipeline and its root signature; false with the reason on failure.
bool overlayRendererInit(GpuDevice* device, uint32_t rtv_format, std::string* why);
// Builds the atlas' texture and records its upload into list; sets the atlas' id.
// A texture of an earlier atlas is let go (frames in flight still read it: its
// descriptor returns to the free list only after them).
bool overlayRendererUploadFonts(GpuDevice* device, GpuCommandList* list, std::string* why);
// Records ImGui's draw data into list over the bound target of the given size.
void overlayRenderDrawData(ImDrawData* data, GpuDevice* device, GpuCommandList* list, uint32_t width,
                           uint32_t height);
