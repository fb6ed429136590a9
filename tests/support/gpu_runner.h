// A device of the GPU layer with one direct queue, allocator, list and fence, for
// tests and benchmarks that record a list, run it and wait for it.
#pragma once
#include <cstdint>

#include "host/gpu.h"
#include "host/sync.h"

struct GpuRunner {
  GpuDevice* dev = nullptr;
  GpuCommandQueue* queue = nullptr;
  GpuCommandAllocator* alloc = nullptr;
  GpuCommandList* list = nullptr;
  GpuFence* fence = nullptr;
  uint64_t value = 0;
  host_event event;

  // Creates the objects (the list closed); false when the device cannot be had.
  bool create() {
    if (gpu_failed(gpu_create_device(nullptr, kFeatureLevel11_0, &dev))) return false;
    dev->CreateCommandQueue(kListDirect, &queue);
    dev->CreateCommandAllocator(kListDirect, &alloc);
    dev->CreateCommandList(0, kListDirect, alloc, nullptr, &list);
    list->Close();
    dev->CreateFence(0, 0, &fence);
    return queue && alloc && list && fence;
  }
  // The list reset for recording; false when the allocator or the list refused.
  bool begin() { return alloc->Reset() == kGpuOk && list->Reset(alloc, nullptr) == kGpuOk; }
  // Signals the queue and waits for it (timeout_us); false on time-out.
  bool wait(int64_t timeout_us = 5'000'000) {
    queue->Signal(fence, ++value);
    if (fence->GetCompletedValue() >= value) return true;
    fence->SetEventOnCompletion(value, &event);
    return event.wait(timeout_us);
  }
  // Closes, executes and waits for the list.
  bool finish(int64_t timeout_us = 5'000'000) {
    if (list->Close() != kGpuOk) return false;
    queue->ExecuteCommandLists(1, &list);
    return wait(timeout_us);
  }
};
