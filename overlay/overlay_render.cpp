// ImGui's triangles on the GPU layer: textured, vertex-coloured, alpha-blended,
// clipped by scissor rectangles.
#include "overlay/overlay_render.h"

#include <cfloat>
#include <cstring>

#include "host/gpu_shader.h"

GpuDescriptorHeap* overlaySrvHeap = nullptr;
uint32_t srvDescriptorSize = 0;
std::vector<int> srvFreeList;

namespace {

// xf.xy scales and xf.zw shifts a vertex; overlayRenderDrawData fills them as root constants. The
// input semantics must match the element layout in overlayRendererInit.
const char kVs[] = R"(
cbuffer Xf : register(b0) { float4 xf; };
struct O { float4 pos : SV_Position; float4 col : COLOR0; float2 uv : TEXCOORD0; };
O main(float2 p : POSITION, float2 uv : TEXCOORD, float4 c : COLOR) {
  O o; o.pos = float4(p * xf.xy + xf.zw, 0, 1); o.col = c; o.uv = uv; return o;
})";
const char kPs[] = R"(
Texture2D tx : register(t0);
SamplerState sm : register(s0);
float4 main(float4 pos : SV_Position, float4 col : COLOR0, float2 uv : TEXCOORD0) : SV_Target {
  return col * tx.Sample(sm, uv);
})";

// The byte counts are the capacity of each buffer, not what the current frame uses.
struct FrameBuffers {
  GpuResource* vb = nullptr;
  GpuResource* ib = nullptr;
  size_t vb_bytes = 0, ib_bytes = 0;
};

// The state kept between frames. frame counts the calls of overlayRenderDrawData, and the ages of
// uploads, retired descriptors and buffer slots are all measured against it.
struct Renderer {
  GpuRootSignature* root = nullptr;
  GpuPipelineState* pso = nullptr;
  GpuResource* font = nullptr;
  GpuResource* font_upload = nullptr;  // released once the list that reads it went out
  uint32_t font_upload_frame = 0;
  GpuCpuHandle font_cpu{};
  GpuGpuHandle font_srv{};
  FrameBuffers frames[kOverlayFramesInFlight];
  uint32_t frame = 0;
  struct Retired {
    GpuCpuHandle cpu;
    GpuGpuHandle gpu;
    uint32_t frame;  // the last frame that may read it
  };
  std::vector<Retired> retired;
} R;

// On success the caller owns the blob in code and must release it. The error text is copied into
// why before its blob is released, because the pointer dies with the blob.
bool compile(const char* text, const char* profile, GpuBlob** code, std::string* why) {
  GpuBlob* err = nullptr;
  GpuResult r = gpu_compile_hlsl(text, std::strlen(text), "overlay", "main", profile, 0, 0, code, &err);
  if (gpu_failed(r) && why) *why = err ? static_cast<const char*>(err->GetBufferPointer()) : "shader compile";
  if (err) err->Release();
  return !gpu_failed(r);
}

// An upload buffer of at least want bytes (grown by half again to settle quickly).
bool ensure_buffer(GpuDevice* dev, GpuResource** buf, size_t* have, size_t want) {
  // A buffer that is large enough is reused as it is. Growing does not carry the old contents
  // over, so the caller has to write the whole range afterwards.
  if (*buf && *have >= want) return true;
  if (*buf) (*buf)->Release();  // the layer keeps it while earlier frames read it
  *buf = nullptr;
  // A request for 1000 bytes allocates 1000 + 500 + 1024 = 2524, so small rises in the vertex
  // count do not allocate again.
  size_t bytes = want + want / 2 + 1024;
  GpuResourceDesc d{kDimBuffer, 0, bytes, 1, 1, 1, kFmtUnknown, 1, 0, kLayoutRowMajor, 0};
  if (gpu_failed(dev->CreateCommittedResource(kHeapUpload, &d, kStateGenericRead, nullptr, buf))) {
    *have = 0;
    return false;
  }
  *have = bytes;
  return true;
}

}  // namespace

bool overlaySrvHeapCreate(GpuDevice* device) {
  if (gpu_failed(device->CreateDescriptorHeap(kHeapCbvSrvUav, kOverlaySrvCount, kHeapFlagShaderVisible,
                                              &overlaySrvHeap)))
    return false;
  srvDescriptorSize = device->GetDescriptorHandleIncrementSize(kHeapCbvSrvUav);
  srvFreeList.clear();
  // Pushed from 63 down to 0, since srvAlloc takes from the back.
  for (int i = int(kOverlaySrvCount) - 1; i >= 0; i--) srvFreeList.push_back(i);
  return true;
}

bool srvAlloc(GpuCpuHandle* cpu, GpuGpuHandle* gpu) {
  if (!overlaySrvHeap || srvFreeList.empty()) return false;
  int i = srvFreeList.back();
  srvFreeList.pop_back();
  *cpu = overlaySrvHeap->GetCPUDescriptorHandleForHeapStart();
  *gpu = overlaySrvHeap->GetGPUDescriptorHandleForHeapStart();
  // A descriptor's handle is the heap start plus its index times the device's increment. The CPU
  // and GPU handles use the same index, which is why srvFree can work from the CPU handle alone.
  cpu->ptr += uintptr_t(i) * srvDescriptorSize;
  gpu->ptr += uint64_t(i) * srvDescriptorSize;
  return true;
}

void srvFree(GpuCpuHandle cpu, GpuGpuHandle) {
  if (!overlaySrvHeap || srvDescriptorSize == 0) return;
  uintptr_t start = overlaySrvHeap->GetCPUDescriptorHandleForHeapStart().ptr;
  // The handle must fall exactly on a descriptor: with a start of 1000 and a size of 32, 1064 is
  // index 2 and 1070 is refused.
  if (cpu.ptr < start || (cpu.ptr - start) % srvDescriptorSize) return;
  uintptr_t i = (cpu.ptr - start) / srvDescriptorSize;
  if (i >= kOverlaySrvCount) return;
  // An index listed twice would be handed out to two textures, the second view overwriting the
  // first. The scan covers at most 64 entries.
  for (int f : srvFreeList)
    if (uintptr_t(f) == i) return;
  srvFreeList.push_back(int(i));
}

bool overlayRendererInit(GpuDevice* device, uint32_t rtv_format, std::string* why) {
  GpuDescriptorRange srv{kRangeSrv, 1, 0, 0, 0};
  // Parameter 0 is the four transform constants for the vertex shader, parameter 1 the texture
  // table for the pixel shader. overlayRenderDrawData sets them by these same indices.
  GpuRootParameter p[2] = {{kRootConstants, 0, nullptr, 0, 0, 4, kVisVertex}, {kRootTable, 1, &srv, 0, 0, 0, kVisPixel}};
  GpuStaticSampler st{kFilterMinMagMipLinear, kAddrClamp, kAddrClamp, kAddrClamp, 0, 1, kCmpNever, 0, 0, FLT_MAX,
                      0, 0, kVisPixel};
  GpuRootSignatureDesc rd{2, p, 1, &st, kRootFlagAllowInputLayout};
  GpuBlob *blob = nullptr, *err = nullptr;
  GpuResult r = gpu_serialize_root_signature(&rd, kRootSigVersion1_0, &blob, &err);
  if (!gpu_failed(r)) r = device->CreateRootSignature(0, blob->GetBufferPointer(), blob->GetBufferSize(), &R.root);
  if (blob) blob->Release();
  if (err) err->Release();
  if (gpu_failed(r)) {
    if (why) *why = "root signature";
    return false;
  }
  GpuBlob *vs = nullptr, *ps = nullptr;
  // The pixel shader is compiled only if the vertex shader succeeded, so either blob may be null
  // at the releases below.
  bool ok = compile(kVs, "vs_5_0", &vs, why) && compile(kPs, "ps_5_0", &ps, why);
  if (ok) {
    static const GpuInputElement layout[] = {
        {"POSITION", 0, kFmtR32G32Float, 0, offsetof(ImDrawVert, pos), 0, 0},
        {"TEXCOORD", 0, kFmtR32G32Float, 0, offsetof(ImDrawVert, uv), 0, 0},
        {"COLOR", 0, kFmtR8G8B8A8Unorm, 0, offsetof(ImDrawVert, col), 0, 0},
    };
    GpuPipelineDesc d{};
    d.pRootSignature = R.root;
    d.VS = {vs->GetBufferPointer(), vs->GetBufferSize()};
    d.PS = {ps->GetBufferPointer(), ps->GetBufferSize()};
    GpuRenderTargetBlend& b = d.BlendState.RenderTarget[0];
    // Colour is mixed by source alpha. Alpha itself uses factor one, so drawing at 0.5 over an
    // opaque target gives 0.5 + 1 * 0.5 = 1 and the target stays opaque.
    b = {1, 0, kBlendSrcAlpha, kBlendInvSrcAlpha, kBlendOpAdd, kBlendOne, kBlendInvSrcAlpha, kBlendOpAdd, 0, 0xF};
    d.SampleMask = 0xFFFFFFFFu;
    d.RasterizerState.FillMode = kFillSolid;
    // With no culling, the winding order of the triangles does not matter.
    d.RasterizerState.CullMode = kCullNone;
    d.RasterizerState.DepthClipEnable = 1;
    d.pInputElementDescs = layout;
    d.NumElements = 3;
    d.PrimitiveTopologyType = kTopoTypeTriangle;
    d.NumRenderTargets = 1;
    d.RTVFormats[0] = rtv_format;
    d.SampleCount = 1;
    // If this fails, no pipeline is stored, and overlayRenderDrawData records no draws while R.pso
    // is null.
    if (gpu_failed(device->CreateGraphicsPipelineState(&d, &R.pso))) {
      if (why) *why = "pipeline";
      ok = false;
    }
  }
  if (vs) vs->Release();
  if (ps) ps->Release();
  return ok;
}

// The copy is only recorded here, so the list has to run before, or be the same as, the first one
// that draws with the new texture. All state of the earlier atlas stays in place until the new
// resources exist, so a failure leaves the old font usable.
bool overlayRendererUploadFonts(GpuDevice* device, GpuCommandList* list, std::string* why) {
  ImGuiIO& io = ImGui::GetIO();
  unsigned char* pixels = nullptr;
  int w = 0, h = 0;
  io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
  if (!pixels || w <= 0 || h <= 0) {
    if (why) *why = "font atlas";
    return false;
  }
  GpuCpuHandle cpu{};
  GpuGpuHandle gpu{};
  GpuResource* old = R.font;
  if (!srvAlloc(&cpu, &gpu)) {
    if (why) *why = "no free descriptor";
    return false;
  }
  // Rows in the upload buffer start at multiples of 256 bytes: a width of 300 needs 1200 bytes and
  // gets a pitch of 1280.
  uint32_t pitch = (uint32_t(w) * 4 + 255) / 256 * 256;
  GpuResourceDesc td{kDimTexture2D, 0, uint64_t(w), uint32_t(h), 1, 1, kFmtR8G8B8A8Unorm, 1, 0, kLayoutUnknown, 0};
  GpuResourceDesc bd{kDimBuffer, 0, uint64_t(pitch) * uint32_t(h), 1, 1, 1, kFmtUnknown, 1, 0, kLayoutRowMajor, 0};
  GpuResource* up = nullptr;
  void* p = nullptr;
  // Cleared so that the failure branch releases only a texture made here; the old one is then put
  // back from old.
  R.font = nullptr;
  if (gpu_failed(device->CreateCommittedResource(kHeapDefault, &td, kStateCopyDest, nullptr, &R.font)) ||
      gpu_failed(device->CreateCommittedResource(kHeapUpload, &bd, kStateGenericRead, nullptr, &up)) ||
      gpu_failed(up->Map(0, nullptr, &p))) {
    if (up) up->Release();
    if (R.font) R.font->Release();
    R.font = old;
    srvFree(cpu, gpu);
    if (why) *why = "font texture";
    return false;
  }
  // Copied row by row because the atlas rows are packed while the upload rows are padded to pitch.
  for (int y = 0; y < h; y++)
    std::memcpy(static_cast<uint8_t*>(p) + size_t(y) * pitch, pixels + size_t(y) * w * 4, size_t(w) * 4);
  up->Unmap(0, nullptr);
  GpuCopyLocation dst{R.font, false, 0, {}};
  GpuCopyLocation src{up, true, 0, {0, kFmtR8G8B8A8Unorm, uint32_t(w), uint32_t(h), 1, pitch}};
  list->CopyTextureRegion(&dst, 0, 0, 0, &src, nullptr);
  // The texture was created as a copy target and has to change state before the pixel shader
  // samples it.
  GpuBarrier b{R.font, kAllSubresources, kStateCopyDest, kStatePixelShaderResource};
  list->ResourceBarrier(1, &b);
  if (R.font_upload) R.font_upload->Release();  // an earlier frame's, submitted with it
  R.font_upload = up;
  // overlayRenderDrawData releases the upload buffer only once R.frame has passed this number,
  // when the list holding the copy belongs to an earlier frame.
  R.font_upload_frame = R.frame;
  GpuSrvDesc sd{kFmtR8G8B8A8Unorm, kDefaultComponentMapping, 0, 1, 0};
  device->CreateShaderResourceView(R.font, &sd, cpu);
  if (old) {
    old->Release();  // the layer keeps it while submitted frames read it
    // An atlas replaced at frame 10 gives its descriptor back at frame 14. Until then the old and
    // the new one both occupy the heap, so a rebuild needs a spare descriptor.
    R.retired.push_back({R.font_cpu, R.font_srv, R.frame + kOverlayFramesInFlight});
  }
  R.font_cpu = cpu;
  R.font_srv = gpu;
  // The atlas id is the GPU descriptor handle itself; the draw loop turns it back into a handle
  // for the root table.
  io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(uintptr_t(gpu.ptr)));
  // This frees the CPU copy that pixels points to, so it must come after the rows have been
  // copied.
  io.Fonts->ClearTexData();
  return true;
}

// Resources that have come due are let go first, then all lists are copied into this frame's
// buffers, then the draws are recorded. The render target and overlaySrvHeap are not bound here,
// so the caller must have bound both on the list.
void overlayRenderDrawData(ImDrawData* data, GpuDevice* device, GpuCommandList* list, uint32_t width,
                           uint32_t height) {
  if (R.font_upload && R.frame > R.font_upload_frame) {
    R.font_upload->Release();  // submitted with an earlier frame: the layer keeps it until the copy has run
    R.font_upload = nullptr;
  }
  // The index moves on only when nothing was erased, because erase shifts the next entry into the
  // current place.
  for (size_t i = 0; i < R.retired.size();) {
    if (R.retired[i].frame <= R.frame) {
      srvFree(R.retired[i].cpu, R.retired[i].gpu);
      R.retired.erase(R.retired.begin() + long(i));
    } else {
      i++;
    }
  }
  if (!data || data->TotalVtxCount <= 0 || !R.pso) {
    // The count advances even when nothing is drawn, so retired descriptors still come due.
    R.frame++;
    return;
  }
  // Frame 5 uses slot 1, last written at frame 1. Writing it again relies on the GPU having
  // finished the frame from four calls earlier.
  FrameBuffers& fb = R.frames[R.frame++ % kOverlayFramesInFlight];
  size_t vbytes = size_t(data->TotalVtxCount) * sizeof(ImDrawVert);
  size_t ibytes = size_t(data->TotalIdxCount) * sizeof(ImDrawIdx);
  if (!ensure_buffer(device, &fb.vb, &fb.vb_bytes, vbytes) || !ensure_buffer(device, &fb.ib, &fb.ib_bytes, ibytes))
    return;
  void *vp = nullptr, *ip = nullptr;
  if (gpu_failed(fb.vb->Map(0, nullptr, &vp))) return;
  if (gpu_failed(fb.ib->Map(0, nullptr, &ip))) {
    fb.vb->Unmap(0, nullptr);
    return;
  }
  auto* vd = static_cast<ImDrawVert*>(vp);
  auto* id = static_cast<ImDrawIdx*>(ip);
  // All lists are packed one after another into a single pair of buffers. The draw loop below must
  // walk them in the same order for its base offsets to fit.
  for (int n = 0; n < data->CmdListsCount; n++) {
    const ImDrawList* cl = data->CmdLists[n];
    std::memcpy(vd, cl->VtxBuffer.Data, size_t(cl->VtxBuffer.Size) * sizeof(ImDrawVert));
    std::memcpy(id, cl->IdxBuffer.Data, size_t(cl->IdxBuffer.Size) * sizeof(ImDrawIdx));
    vd += cl->VtxBuffer.Size;
    id += cl->IdxBuffer.Size;
  }
  fb.vb->Unmap(0, nullptr);
  fb.ib->Unmap(0, nullptr);

  GpuViewport vpt{0, 0, float(width), float(height), 0, 1};
  list->RSSetViewports(1, &vpt);
  list->SetPipelineState(R.pso);
  list->SetGraphicsRootSignature(R.root);
  // Display pixels to clip space, y down.
  float L = data->DisplayPos.x, T = data->DisplayPos.y;
  float W = data->DisplaySize.x, H = data->DisplaySize.y;
  // With a display of 1280 by 720 at the origin, x = 640 gives 640 * 2 / 1280 - 1 = 0, the centre,
  // and y = 720 gives -2 + 1 = -1, the bottom edge.
  const float xf[4] = {2.0f / W, -2.0f / H, -1.0f - 2.0f * L / W, 1.0f + 2.0f * T / H};
  list->SetGraphicsRoot32BitConstants(0, 4, xf, 0);
  GpuVertexBufferView vv{fb.vb->GetGPUVirtualAddress(), uint32_t(vbytes), sizeof(ImDrawVert)};
  // The index format follows the size of ImDrawIdx, which is set when ImGui is built.
  GpuIndexBufferView iv{fb.ib->GetGPUVirtualAddress(), uint32_t(ibytes),
                        sizeof(ImDrawIdx) == 2 ? uint32_t(kFmtR16Uint) : uint32_t(kFmtR32Uint)};
  list->IASetVertexBuffers(0, 1, &vv);
  list->IASetIndexBuffer(&iv);
  list->IASetPrimitiveTopology(kTopoTriangleList);
  int vtx_base = 0, idx_base = 0;
  for (int n = 0; n < data->CmdListsCount; n++) {
    const ImDrawList* cl = data->CmdLists[n];
    for (const ImDrawCmd& c : cl->CmdBuffer) {
      if (c.UserCallback) continue;  // the overlay's windows install none
      // Clip rectangles come in display coordinates, so the display origin is taken off before
      // they are limited to the target.
      float x0 = (c.ClipRect.x - L), y0 = (c.ClipRect.y - T), x1 = (c.ClipRect.z - L), y1 = (c.ClipRect.w - T);
      if (x0 < 0) x0 = 0;
      if (y0 < 0) y0 = 0;
      if (x1 > float(width)) x1 = float(width);
      if (y1 > float(height)) y1 = float(height);
      // A rectangle wholly outside the target ends up empty or inverted after the limits and is
      // skipped.
      if (x1 <= x0 || y1 <= y0 || c.ElemCount == 0) continue;
      GpuRect sc{int32_t(x0), int32_t(y0), int32_t(x1), int32_t(y1)};
      list->RSSetScissorRects(1, &sc);
      list->SetGraphicsRootDescriptorTable(1, GpuGpuHandle{uint64_t(reinterpret_cast<uintptr_t>(c.TextureId))});
      // A command's offsets count from its own list. After a first list of 100 vertices and 150
      // indices, a command with IdxOffset 6 in the second starts at index 156 and adds 100 to each
      // vertex index.
      list->DrawIndexedInstanced(c.ElemCount, 1, c.IdxOffset + uint32_t(idx_base), int32_t(c.VtxOffset) + vtx_base, 0);
    }
    vtx_base += cl->VtxBuffer.Size;
    idx_base += cl->IdxBuffer.Size;
  }
}
