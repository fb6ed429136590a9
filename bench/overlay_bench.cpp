// The overlay's draw with 512 queued window messages (taken by one swap, replayed
// into ImGui's state, the frame built and recorded into a command list) against the
// same frame built by direct ImGui io calls and recorded by the same renderer.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include <imgui.h>

#include "host/gpu.h"
#include "overlay/imgui_compat.h"
#include "overlay/overlay.h"
#include "overlay/overlay_render.h"
#include "tests/support/gpu_runner.h"

namespace {

// Draws the same ImGui frame in two ways: through overlayDraw, which takes its input from the
// shared message queue, and step by step with input written straight to ImGui's io. Both use one
// Gpu object, whose first use also makes the set-up draw, so the direct variant finds ImGui ready.
// Opening the command list, filling the queue and waiting for the GPU happen while the timer is
// paused.
constexpr uint32_t kW = 1280, kH = 720;
constexpr int kMessages = 512;

void bench_window(float, float) {
  ImGui::SetNextWindowPos(ImVec2(40, 40), ImGuiCond_Always);
  ImGui::SetNextWindowSize(ImVec2(600, 500), ImGuiCond_Always);
  ImGui::Begin("bench", nullptr, ImGuiWindowFlags_NoSavedSettings);
  for (int i = 0; i < 40; i++) ImGui::Text("row %d: %s", i, "some text of a tab");
  static char buf[64] = "field";
  ImGui::InputText("field", buf, sizeof buf);
  ImGui::Button("button");
  ImGui::End();
}

struct Gpu : GpuRunner {
  GpuDescriptorHeap* rtv_heap = nullptr;
  GpuResource* back = nullptr;
  GpuCpuHandle rtv{};

  static Gpu& get() {
    static Gpu* g = [] {
      auto* x = new Gpu;
      x->create();
      x->dev->CreateDescriptorHeap(kHeapRtv, 1, 0, &x->rtv_heap);
      GpuResourceDesc td{kDimTexture2D, 0, kW, kH, 1, 1, kFmtR8G8B8A8Unorm, 1, 0, kLayoutUnknown,
                         kResFlagAllowRenderTarget};
      x->dev->CreateCommittedResource(kHeapDefault, &td, kStateRenderTarget, nullptr, &x->back);
      x->rtv = x->rtv_heap->GetCPUDescriptorHandleForHeapStart();
      x->dev->CreateRenderTargetView(x->back, nullptr, x->rtv);
      // The window hook and the open menu have to be in place before the set-up draw, so that it
      // covers the same windows as the timed frames.
      overlayTestWindow = bench_window;
      menuOpen.store(true);
      x->begin();
      overlayDraw(x->dev, x->queue, x->list, x->back, x->rtv, kW, kH);  // the one-time set-up
      x->finish(20'000'000);
      return x;
    }();
    return *g;
  }
};

// Mouse moves across the window and typed characters, none undoing another.
QueuedMessage message(int i) {
  // Every eighth message is a character, so 512 messages hold 64 characters and 448 moves.
  if (i % 8 == 7) return {0x102, uint64_t('a' + i % 26), 0};
  uint32_t x = 50 + uint32_t(i % 500), y = 60 + uint32_t(i % 400);
  // The position is packed with y above x: i = 9 gives x = 59, y = 69 and the value 0x45003B. The
  // ranges, 50 to 549 and 60 to 459, stay inside the bench window.
  return {0x200, 0, uint64_t(y) << 16 | x};
}

void BM_OverlayDrawQueued(benchmark::State& state) {
  Gpu& g = Gpu::get();
  for (auto _ : state) {
    state.PauseTiming();
    g.begin();
    overlayInputLock.lock();
    // Refilled on every pass because the draw takes the messages out; the lock guards the queue
    // while it grows.
    for (int i = 0; i < kMessages; i++) overlayInputQueue.push_back(message(i));
    overlayInputLock.unlock();
    state.ResumeTiming();
    overlayDraw(g.dev, g.queue, g.list, g.back, g.rtv, kW, kH);
    state.PauseTiming();
    g.finish(20'000'000);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_OverlayDrawQueued)->Unit(benchmark::kMicrosecond);

void BM_OverlayDrawDirectIo(benchmark::State& state) {
  Gpu& g = Gpu::get();
  std::vector<QueuedMessage> msgs;
  for (int i = 0; i < kMessages; i++) msgs.push_back(message(i));
  for (auto _ : state) {
    state.PauseTiming();
    g.begin();
    state.ResumeTiming();
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(float(kW), float(kH));
    io.DeltaTime = 1.0f / 60;
    for (const QueuedMessage& m : msgs) {
      // Undoes the packing of message(): the low 16 bits are x, the rest is y. Each move
      // overwrites the last, so only the final position reaches NewFrame.
      if (m.message == 0x102) io.AddInputCharacter(uint32_t(m.wParam));
      else io.MousePos = ImVec2(float(m.lParam & 0xFFFF), float(m.lParam >> 16));
    }
    imgui_compat::pad_nav(io, 0);
    ImGui::NewFrame();
    overlayMainWindow(float(kW), float(kH));
    // Called directly here, while the queued variant is given the same function through
    // overlayTestWindow.
    bench_window(float(kW), float(kH));
    ImGui::Render();
    g.list->OMSetRenderTargets(1, &g.rtv, false, nullptr);
    g.list->SetDescriptorHeaps(1, &overlaySrvHeap);
    overlayRenderDrawData(ImGui::GetDrawData(), g.dev, g.list, kW, kH);
    state.PauseTiming();
    g.finish(20'000'000);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_OverlayDrawDirectIo)->Unit(benchmark::kMicrosecond);

}  // namespace
