// Drawing through the vertex-program root signature in tests: the vertices at the
// start of the vertex buffer, the constants at the start of both constant buffers.
#pragma once
#include <gtest/gtest.h>

#include "render_legacy/legacy_backend.h"
#include "tests/support/gpu_target.h"

// Records the draw of `vertices` 256-byte vertices with pso on the list already
// reset and bound to t, copies t out, submits and waits.
inline void tw_vp_draw_and_wait(GpuCommandList* l, GpuPipelineState* pso, uint32_t vertices, Target& t) {
  LegacyState& S = g_legacy;
  l->SetGraphicsRootSignature(S.vp_root);
  l->SetGraphicsRootConstantBufferView(0, S.vp_cb->GetGPUVirtualAddress());
  l->SetGraphicsRootDescriptorTable(1, S.srv_heap->GetGPUDescriptorHandleForHeapStart());
  l->SetGraphicsRootConstantBufferView(2, S.vp_cb2->GetGPUVirtualAddress());
  l->SetPipelineState(pso);
  l->IASetPrimitiveTopology(kTopoTriangleList);
  GpuVertexBufferView view{S.vp_vb->GetGPUVirtualAddress(), vertices * 256, 256};
  l->IASetVertexBuffers(0, 1, &view);
  l->DrawInstanced(vertices, 1, 0, 0);
  t.copy_out(l);
  EXPECT_EQ(l->Close(), kGpuOk);
  S.queue->ExecuteCommandLists(1, &l);
  wait_for_gpu();
}
