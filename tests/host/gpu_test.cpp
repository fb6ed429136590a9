// The GPU layer on the CPU driver: clears and draws read back byte for byte, fences,
// held work, refusals, deferred release, the compiler's binding and location rules,
// and the checks pipeline creation makes of shader containers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/gpu.h"
#include "host/gpu_shader.h"
#include "host/sync.h"
#include "tests/support/gpu_runner.h"
#include "tests/support/gpu_target.h"
#include "tests/support/test_util.h"

namespace {

// One device per test process (device creation on the CPU driver is slow).
struct Gpu : GpuRunner {
  // The heaps are shared by the tests in the process and keep whatever descriptors the last writer
  // left, so a test has to write the slots it reads before it records a draw or dispatch with
  // them.
  GpuDescriptorHeap* rtv_heap = nullptr;
  GpuDescriptorHeap* dsv_heap = nullptr;
  GpuDescriptorHeap* srv_heap = nullptr;
  GpuDescriptorHeap* smp_heap = nullptr;

  // Builds the device on the first call and hands the same object to later ones. The debug layer
  // is enabled before create(), since the tests judge refusals by its messages. The object is held
  // by a plain pointer that nothing here deletes, so device, list, allocator and heaps last until
  // the process ends.
  static Gpu& get() {
    static Gpu* g = [] {
      gpu_enable_debug_layer();
      auto* x = new Gpu;
      EXPECT_TRUE(x->create());
      // Four render target slots, numbered 0 to 3. A test that records more targets than that into
      // one list has to reuse slots, as TableDraws does with its modulo.
      x->dev->CreateDescriptorHeap(kHeapRtv, 4, 0, &x->rtv_heap);
      x->dev->CreateDescriptorHeap(kHeapDsv, 2, 0, &x->dsv_heap);
      // Of the 64 slots, 0 and 1 serve the two-view table of draw_cover and TableDraws, 2 and 20
      // are spares, and 10 and 11 belong to the compute test. A new test that parks views for
      // later should keep clear of 0 and 1.
      x->dev->CreateDescriptorHeap(kHeapCbvSrvUav, 64, kHeapFlagShaderVisible, &x->srv_heap);
      x->dev->CreateDescriptorHeap(kHeapSampler, 16, kHeapFlagShaderVisible, &x->smp_heap);
      return x;
    }();
    return *g;
  }
  // Opens the shared list. The allocator is reset before the list that records into it, and that
  // reset is refused while submitted work still uses the allocator, so a caller must have finished
  // or waited for the previous submission first.
  GpuCommandList* begin() {
    EXPECT_EQ(alloc->Reset(), kGpuOk);
    EXPECT_EQ(list->Reset(alloc, nullptr), kGpuOk);
    return list;
  }
  // Hides the runner's finish() and turns a false result into a test failure, so the tests can
  // read pixels on the next line without checking it themselves.
  void finish() { EXPECT_TRUE(GpuRunner::finish()); }
  // Errors of the debug layer and of the layer since the last call.
  std::vector<std::string> errors() {
    // Taking the messages empties the store, which is why many tests call errors() and ignore the
    // result: it drops what earlier tests left behind. Messages below severity 2 are taken and
    // dropped too, so code that needs them has to call TakeInfoMessages itself.
    std::vector<std::string> v;
    for (auto& m : dev->TakeInfoMessages())
      if (m.severity >= 2) v.push_back(m.text);
    return v;
  }
};

TEST(GpuLayer, clear_reads_back_byte_exact_without_validation_errors) {
  Gpu& g = Gpu::get();
  g.errors();
  Target t(g.dev, g.rtv_heap, 64, 32, 0);
  GpuCommandList* l = g.begin();
  // 0.1 is chosen because it does not land on a whole byte: 0.1 * 255 = 25.5, which must come back
  // as 26, so a driver that truncates to 25 fails the test.
  const float c[4] = {0, 0, 0.1f, 1};
  l->ClearRenderTargetView(t.rtv, c, 0, nullptr);
  const float red[4] = {1, 0, 0, 1};
  // The rectangle spans x 0 to 31 of a 64-wide target. So (3, 3) turns red, while (40, 5) and the
  // very last texel (63, 31) must keep the first clear.
  GpuRect half{0, 0, 32, 32};
  l->ClearRenderTargetView(t.rtv, red, 1, &half);
  t.copy_out(l);
  g.finish();
  EXPECT_EQ(t.pixel(40, 5), (std::vector<uint8_t>{0, 0, 26, 255}));
  EXPECT_EQ(t.pixel(63, 31), (std::vector<uint8_t>{0, 0, 26, 255}));
  EXPECT_EQ(t.pixel(3, 3), (std::vector<uint8_t>{255, 0, 0, 255}));
  EXPECT_EQ(g.errors(), std::vector<std::string>{});
}

TEST(GpuLayer, fences_take_repeated_values_and_held_work_times_out) {
  Gpu& g = Gpu::get();
  // The same value twice, then a lower one: the completed value follows the queue.
  EXPECT_EQ(g.queue->Signal(g.fence, 7), kGpuOk);
  EXPECT_EQ(g.queue->Signal(g.fence, 7), kGpuOk);
  g.fence->SetEventOnCompletion(7, &g.event);
  ASSERT_TRUE(g.event.wait(5'000'000));
  EXPECT_EQ(g.fence->GetCompletedValue(), 7u);
  // The runner's own counter goes down together with the fence, because the waits and comparisons
  // below work from g.value; left at a higher number it would no longer match what the queue
  // signals.
  g.value = 1;
  EXPECT_EQ(g.queue->Signal(g.fence, 1), kGpuOk);
  // 7 already reads as done for any wait at or below it: watch the value itself.
  EXPECT_TRUE(tw_wait_until([&] { return g.fence->GetCompletedValue() == 1; }));
  EXPECT_EQ(g.queue->Signal(g.fence, 1), kGpuOk);
  EXPECT_TRUE(g.wait());

  // Held work does not signal: a wait times out, the allocator refuses a reset.
  gpu_test_hold_submissions(g.queue, true);
  g.begin();
  const float c[4] = {0, 0, 0, 0};
  // The target is made after the hold starts, but only the submission is held back: recording and
  // closing the list work as usual.
  Target t(g.dev, g.rtv_heap, 8, 8, 1);
  g.list->ClearRenderTargetView(t.rtv, c, 0, nullptr);
  g.list->Close();
  g.queue->ExecuteCommandLists(1, &g.list);
  // This wait raises g.value and queues a signal behind the held list, so it runs out of time and
  // the fence stays below g.value. The signal is not withdrawn; it is still pending when the hold
  // is lifted.
  EXPECT_FALSE(g.wait(200'000));
  EXPECT_LT(g.fence->GetCompletedValue(), g.value);
  // Emptied here so that the count of one below belongs to the refused reset alone.
  g.errors();
  EXPECT_EQ(g.alloc->Reset(), kGpuFail);
  auto errs = g.errors();
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_NE(errs[0].find("allocator"), std::string::npos);
  gpu_test_hold_submissions(g.queue, false);
  // Waits on the event that the timed-out wait armed, with no new signal: once the hold is lifted
  // the list runs, the queued signal follows it and the fence reaches g.value. Only then does the
  // allocator accept the reset it refused above.
  EXPECT_TRUE(g.event.wait(5'000'000));
  EXPECT_EQ(g.fence->GetCompletedValue(), g.value);
  EXPECT_EQ(g.alloc->Reset(), kGpuOk);
}

// Held work that clears a texture green and copies it out; the texture is released
// before the work runs, and the readback buffer is kept (the caller releases it).
struct HeldWork {
  // Carries no reference. It is kept only as a key for gpu_test_alive and must not be dereferenced
  // once the hold is lifted, since the object may be freed at that point.
  GpuResource* tex;
  // Carries one reference that belongs to the caller, so the copied bytes can be mapped after the
  // Target is gone.
  GpuResource* rb;
};
// Leaves the queue held on return: the caller must lift the hold, or its own waits and those of
// later tests will time out. The hold starts before the submission, so the list cannot run before
// the texture is released and the caller's first liveness check is not a race.
HeldWork held_clear_of_a_released_texture(Gpu& g) {
  auto* t = new Target(g.dev, g.rtv_heap, 16, 16, 2);
  gpu_test_hold_submissions(g.queue, true);
  GpuCommandList* l = g.begin();
  const float c[4] = {0, 1, 0, 1};
  l->ClearRenderTargetView(t->rtv, c, 0, nullptr);
  t->copy_out(l);
  l->Close();
  g.queue->ExecuteCommandLists(1, &l);
  HeldWork w{t->tex, t->readback};
  // Taken before the delete, which drops the Target's own reference; without it the buffer would
  // have no owner left and could not be mapped later.
  w.rb->AddRef();
  delete t;  // releases both; the texture is still read by the held work
  return w;
}

TEST(GpuLayer, released_object_outlives_the_work_that_uses_it) {
  Gpu& g = Gpu::get();
  HeldWork w = held_clear_of_a_released_texture(g);
  GpuResource *tex = w.tex, *rb = w.rb;
  // The Target has already dropped its reference, so what keeps the texture here is the held
  // submission.
  EXPECT_TRUE(gpu_test_alive(tex));
  gpu_test_hold_submissions(g.queue, false);
  ASSERT_TRUE(g.wait());
  void* p = nullptr;
  rb->Map(0, nullptr, &p);
  // Byte 1 is the green channel of the first texel, 255 after the clear to (0, 1, 0, 1). It shows
  // that the clear and the copy ran on the texture after its last reference was dropped.
  EXPECT_EQ(static_cast<uint8_t*>(p)[1], 255);
  // Polled rather than checked once, because the texture is not promised to be gone at the moment
  // the wait returns: retired objects are freed on another thread.
  EXPECT_TRUE(tw_wait_until([&] { return !gpu_test_alive(tex); }, 5000));
  rb->Release();
}

// Nothing but the work's completion frees it: no fence is armed and no call follows.
TEST(GpuLayer, released_object_is_freed_once_its_work_completes_without_a_further_call) {
  Gpu& g = Gpu::get();
  HeldWork w = held_clear_of_a_released_texture(g);
  GpuResource *tex = w.tex, *rb = w.rb;
  ASSERT_TRUE(gpu_test_alive(tex));  // its work has not run yet
  gpu_test_hold_submissions(g.queue, false);
  // Unlike the test before, there is no g.wait() here: it would signal and arm the fence, and so
  // could be the thing that triggers the free. The polling only asks whether the texture is alive.
  EXPECT_TRUE(tw_wait_until([&] { return !gpu_test_alive(tex); }));
  // It went only after the work that read it had finished.
  void* p = nullptr;
  ASSERT_EQ(rb->Map(0, nullptr, &p), kGpuOk);
  EXPECT_EQ(static_cast<uint8_t*>(p)[1], 255);
  rb->Release();
}

// References move on several threads at once (the fence watcher frees retired objects,
// and each freed child drops its device's reference, while the game's threads create
// children of the same device): no count may be lost.
TEST(GpuLayer, references_taken_and_dropped_on_many_threads_keep_their_count) {
  Gpu& g = Gpu::get();
  GpuResource* buf = nullptr;
  // An upload buffer is used because it is cheap and never touched by the GPU here, so its count
  // moves only through the threads below.
  GpuResourceDesc d = buffer_desc(256);
  ASSERT_EQ(g.dev->CreateCommittedResource(kHeapUpload, &d, kStateGenericRead, nullptr, &buf), kGpuOk);
  // Eight threads make 200000 pairs each, 1.6 million in total. With a plain increment two threads
  // could read the same value and lose an update, leaving the count off by one or reaching zero
  // early while others still use the object.
  constexpr int kThreads = 8, kRounds = 200000;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++)
    ts.emplace_back([&] {
      for (int i = 0; i < kRounds; i++) {
        buf->AddRef();
        buf->Release();
      }
    });
  for (auto& t : ts) t.join();
  // AddRef and Release answer the new count. Creation gave one reference and the threads' pairs
  // cancel out, so one more gives 2 and dropping it gives 1.
  EXPECT_EQ(buf->AddRef(), 2u);
  EXPECT_EQ(buf->Release(), 1u);
  // The last reference. After this the pointer serves only as a key for the liveness check.
  buf->Release();
  EXPECT_TRUE(tw_wait_until([&] { return !gpu_test_alive(buf); }, 5000));
}

// A present shows its frame once the frame's work is done (the wait is long: a loaded
// machine's CPU driver takes its time), and a frame it cannot show is said, not
// dropped in silence.
struct Shown {
  // Filled by record_shown through the context pointer of the present target, so the object has to
  // outlive the swap chain's presents.
  int frames = 0;
  uint8_t first[4] = {};
};
// The callback given to the swap chain. It copies the first pixel instead of keeping the pointer,
// so nothing here depends on how long the frame's memory stays mapped; the size arguments are not
// needed for one pixel.
bool record_shown(void* ctx, const uint8_t* pixels, uint32_t, uint32_t, uint32_t) {
  auto* s = static_cast<Shown*>(ctx);
  s->frames++;
  std::memcpy(s->first, pixels, 4);
  return true;
}

TEST(GpuLayer, a_present_shows_a_frame_whose_work_is_done_and_says_when_it_cannot) {
  Gpu& g = Gpu::get();
  g.wait();
  g.errors();
  GpuFactory* f = nullptr;
  ASSERT_EQ(gpu_create_factory(&f), kGpuOk);
  // Declared before the swap chain and alive until the end of the test, since the present target
  // holds its address.
  Shown shown;
  GpuPresentTarget t{&shown, record_shown};
  GpuSwapChainDesc sd{16, 16, kFmtR8G8B8A8Unorm, 1, 0, 0, 2, 0, kSwapEffectFlipDiscard, 0, 0};
  GpuSwapChain* sc = nullptr;
  ASSERT_EQ(f->CreateSwapChainForTarget(g.queue, &t, &sd, &sc), kGpuOk);
  GpuCpuHandle rtv = g.rtv_heap->GetCPUDescriptorHandleForHeapStart();
  // Steps to slot 3, the last of the render target heap. One slot is enough: the view is rewritten
  // for each frame's back buffer.
  rtv.ptr += 3 * g.dev->GetDescriptorHandleIncrementSize(kHeapRtv);
  // Records and submits one frame that is a plain clear. The asserts inside leave only this
  // lambda, not the test, so a failure shows up in the frame counts further down as well.
  auto frame = [&](float green) {
    GpuResource* bb = nullptr;
    ASSERT_EQ(sc->GetBuffer(sc->GetCurrentBackBufferIndex(), &bb), kGpuOk);
    g.dev->CreateRenderTargetView(bb, nullptr, rtv);
    GpuCommandList* l = g.begin();
    GpuBarrier b{bb, kAllSubresources, kStatePresent, kStateRenderTarget};
    l->ResourceBarrier(1, &b);
    const float c[4] = {0, green, 0, 1};
    l->ClearRenderTargetView(rtv, c, 0, nullptr);
    // The same barrier is turned round to bring the back buffer from render target back to the
    // present state, which it must be in when Present is called and when a later frame names it as
    // the before state.
    std::swap(b.StateBefore, b.StateAfter);
    l->ResourceBarrier(1, &b);
    ASSERT_EQ(l->Close(), kGpuOk);
    g.queue->ExecuteCommandLists(1, &l);
    // GetBuffer handed out a reference. It is dropped once the list is submitted, so no back
    // buffer is still held by the test when the swap chain is released.
    bb->Release();
  };
  // Counts the messages that report a frame not shown. It takes messages of any severity out of
  // the store, so the g.errors() at the end of the test does not see them again.
  auto said = [&] {
    int n = 0;
    for (auto& m : g.dev->TakeInfoMessages())
      n += m.text.find("the frame was not shown") != std::string::npos;
    return n;
  };
  // Its work held: nothing shown, and said.
  gpu_test_hold_submissions(g.queue, true);
  frame(0.5f);
  // Present answers success even when the frame could not be shown; the message is the only sign
  // of it, which is why the result alone is not enough to check.
  EXPECT_EQ(sc->Present(0, 0), kGpuOk);
  gpu_test_hold_submissions(g.queue, false);
  EXPECT_EQ(shown.frames, 0);
  EXPECT_EQ(said(), 1);
  // The first frame's list runs only now. It has to finish before frame() is called again, because
  // begin() resets the allocator that list was recorded with.
  ASSERT_TRUE(g.wait());
  // Its work submitted: shown once it is done, whatever the wait.
  frame(1.0f);
  EXPECT_EQ(sc->Present(0, 0), kGpuOk);
  // Checked straight after Present, without a wait: the callback has to have run by the time
  // Present returns. The green of 255 tells this frame from the first, whose 0.5 would give about
  // half of that.
  EXPECT_EQ(shown.frames, 1);
  EXPECT_EQ(shown.first[1], 255);
  EXPECT_EQ(said(), 0);
  ASSERT_TRUE(g.wait());
  sc->Release();
  f->Release();
  EXPECT_EQ(g.errors(), std::vector<std::string>{});
}

TEST(GpuLayer, released_object_outlives_the_open_list_that_uses_it) {
  Gpu& g = Gpu::get();
  g.wait();
  g.errors();
  auto* t = new Target(g.dev, g.rtv_heap, 16, 16, 2);
  GpuCommandList* l = g.begin();
  const float c[4] = {0, 1, 0, 1};
  l->ClearRenderTargetView(t->rtv, c, 0, nullptr);
  // Saved before the delete so its liveness can be asked for afterwards; like HeldWork::tex it
  // carries no reference.
  GpuResource* tex = t->tex;
  t->copy_out(l);
  GpuResource* rb = t->readback;
  // Keeps the read-back buffer past the delete below, which would otherwise drop its only
  // reference.
  rb->AddRef();
  delete t;  // nothing submitted uses it, but the list being recorded does
  EXPECT_TRUE(gpu_test_alive(tex));
  // Closes and submits a list whose texture has no owner left. The clear and the copy must still
  // work on it, as the green byte below shows.
  g.finish();
  void* p = nullptr;
  rb->Map(0, nullptr, &p);
  EXPECT_EQ(static_cast<uint8_t*>(p)[1], 255);
  EXPECT_TRUE(tw_wait_until([&] { return !gpu_test_alive(tex); }, 5000));
  rb->Release();
  EXPECT_EQ(g.errors(), std::vector<std::string>{});
  // A recording that is reset without being submitted lets its objects go.
  GpuResource* other = nullptr;
  GpuResourceDesc d{kDimBuffer, 0, 256, 1, 1, 1, kFmtUnknown, 1, 0, kLayoutRowMajor, 0};
  ASSERT_EQ(g.dev->CreateCommittedResource(kHeapUpload, &d, kStateGenericRead, nullptr, &other), kGpuOk);
  // No command in this recording names the buffer. That it is released while a list is open is
  // enough to keep it alive, because the list could still use it.
  g.begin();
  other->Release();
  EXPECT_TRUE(gpu_test_alive(other));
  g.list->Close();
  // Resets the list without having submitted it, which ends the recording that held the buffer. No
  // fence is involved, since the GPU never saw that work.
  g.begin();
  EXPECT_TRUE(tw_wait_until([&] { return !gpu_test_alive(other); }, 5000));
  // Leaves the shared list closed for the next test's begin().
  g.list->Close();
}

// A new texture reads as zeros (what a committed resource holds before its first
// write), also where the memory of a released one lay: a surface shown before it is
// drawn is black, not what the driver's memory held.
TEST(GpuLayer, a_new_texture_reads_as_zeros_where_released_memory_lay) {
  Gpu& g = Gpu::get();
  g.wait();
  g.errors();
  // Repeated because the first textures may get memory that nothing has used yet; later rounds
  // make it more likely that the new texture lands where white pixels or the 0xA5 pattern were.
  for (int round = 0; round < 3; round++) {
    auto* old = new Target(g.dev, g.rtv_heap, 256, 256, 3);
    GpuCommandList* l = g.begin();
    const float white[4] = {1, 1, 1, 1};
    l->ClearRenderTargetView(old->rtv, white, 0, nullptr);
    old->copy_out(l);
    g.finish();
    GpuResource* tex = old->tex;
    // Makes sure the old texture's memory really held non-zero bytes; without that a later reading
    // of zeros would prove nothing.
    ASSERT_EQ(old->pixel(7, 7), (std::vector<uint8_t>{255, 255, 255, 255}));
    delete old;
    // The memory can be handed out again only once the object is gone, so the round must not go on
    // before that.
    ASSERT_TRUE(tw_wait_until([&] { return !gpu_test_alive(tex); }, 5000));
    // And where a written upload buffer lay.
    GpuResource* up = nullptr;
    // 256 * 256 * 4 = 262144 bytes, the size of the texture's pixels, so that the allocator has
    // reason to place the next texture in the same spot.
    GpuResourceDesc bd = buffer_desc(256 * 256 * 4);
    ASSERT_EQ(g.dev->CreateCommittedResource(kHeapUpload, &bd, kStateGenericRead, nullptr, &up), kGpuOk);
    void* p = nullptr;
    ASSERT_EQ(up->Map(0, nullptr, &p), kGpuOk);
    std::memset(p, 0xA5, 256 * 256 * 4);
    up->Release();
    ASSERT_TRUE(tw_wait_until([&] { return !gpu_test_alive(up); }, 5000));

    Target fresh(g.dev, g.rtv_heap, 256, 256, 3);
    // The copy is the only work recorded on the new target. No clear is added on purpose: what
    // comes back is what the texture held when it was created.
    fresh.copy_out(g.begin());
    g.finish();
    // Counted and checked once per round, so a failure gives one line with the number of wrong
    // pixels and not up to 65536 separate messages.
    uint32_t nonzero = 0;
    for (uint32_t y = 0; y < fresh.h; y++)
      for (uint32_t x = 0; x < fresh.w; x++)
        nonzero += fresh.pixel(x, y) != std::vector<uint8_t>{0, 0, 0, 0};
    EXPECT_EQ(nonzero, 0u) << "round " << round;
  }
  EXPECT_EQ(g.errors(), std::vector<std::string>{});
}

struct Refusal {
  // Printed with a failed expectation, as the cases run in one loop and would otherwise look
  // alike.
  const char* what;
  GpuHeapType heap;
  GpuResourceDesc desc;
  uint32_t state;
  // The exact result, not just any failure: bad descriptions must give kGpuInvalidArg, while a
  // valid one that is too large gives kGpuOutOfMemory.
  GpuResult want;
};

TEST(GpuLayer, creation_refuses_what_feature_level_11_0_refuses) {
  Gpu& g = Gpu::get();
  // Each case has one thing wrong, so its result can be traced to that check. The last size is
  // written 5ull << 30 because 5 << 30 does not fit in a 32-bit int.
  const Refusal cases[] = {
      {"side over 16384", kHeapDefault, texture_desc(16385, 4, kFmtR8G8B8A8Unorm, 0), kStateCommon, kGpuInvalidArg},
      {"zero width", kHeapDefault, texture_desc(0, 4, kFmtR8G8B8A8Unorm, 0), kStateCommon, kGpuInvalidArg},
      {"zero height", kHeapDefault, texture_desc(4, 0, kFmtR8G8B8A8Unorm, 0), kStateCommon, kGpuInvalidArg},
      {"unknown format", kHeapDefault, texture_desc(4, 4, 999, 0), kStateCommon, kGpuInvalidArg},
      {"depth without the flag", kHeapDefault, texture_desc(4, 4, kFmtD24UnormS8Uint, 0), kStateDepthWrite,
       kGpuInvalidArg},
      {"texture on the upload heap", kHeapUpload, texture_desc(4, 4, kFmtR8G8B8A8Unorm, 0), kStateGenericRead,
       kGpuInvalidArg},
      {"empty buffer", kHeapUpload, buffer_desc(0), kStateGenericRead, kGpuInvalidArg},
      {"upload buffer not generic-read", kHeapUpload, buffer_desc(256), kStateCopyDest, kGpuInvalidArg},
      {"read-back buffer not copy-dest", kHeapReadback, buffer_desc(256), kStateGenericRead, kGpuInvalidArg},
      {"past the 4 GiB budget", kHeapUpload, buffer_desc(5ull << 30), kStateGenericRead, kGpuOutOfMemory},
  };
  for (const Refusal& c : cases) {
    // Starts as a non-null junk pointer, so the null check below proves that a refused creation
    // clears the output and does not merely leave it alone.
    GpuResource* r = reinterpret_cast<GpuResource*>(1);
    EXPECT_EQ(g.dev->CreateCommittedResource(c.heap, &c.desc, c.state, nullptr, &r), c.want) << c.what;
    EXPECT_EQ(r, nullptr) << c.what;
  }
  GpuDescriptorHeap* h = nullptr;
  // Render target descriptors are never read by shaders, so a shader-visible heap of them is
  // refused. The sampler heap after it fails on its size: Direct3D 12 allows 2048 samplers in a
  // shader-visible heap, and 4096 is twice that.
  EXPECT_EQ(g.dev->CreateDescriptorHeap(kHeapRtv, 4, kHeapFlagShaderVisible, &h), kGpuInvalidArg);
  EXPECT_EQ(g.dev->CreateDescriptorHeap(kHeapSampler, 4096, kHeapFlagShaderVisible, &h), kGpuInvalidArg);
  EXPECT_EQ(gpu_create_device(nullptr, 0xC200, nullptr), kGpuInvalidArg);
}

// ---- shaders ------------------------------------------------------------------------
GpuBlob* compile(const std::string& text, const char* profile, std::string* errors = nullptr) {
  // The code blob is returned with its reference, so the caller releases it. A null return means
  // the compile failed.
  GpuBlob* code = nullptr;
  GpuBlob* err = nullptr;
  GpuResult r = gpu_compile_hlsl(text.data(), text.size(), "test", "main", profile, 0, 0, &code, &err);
  // Looked at apart from the result, so a message blob is released whether or not the compile
  // succeeded. The text is copied into errors first, as it lives in the blob.
  if (err) {
    if (errors) *errors = static_cast<const char*>(err->GetBufferPointer());
    err->Release();
  }
  // A failed result and a missing blob must go together, because the callers test only the
  // pointer.
  EXPECT_EQ(r < 0, code == nullptr);
  return code;
}

// Serialises the description and creates the signature from the bytes, so both steps are exercised
// by each test that needs a root. The caller owns the result. On a serialisation error it answers
// null and copies the text into why, which lets a test check the refusal itself.
GpuRootSignature* root_from(Gpu& g, const GpuRootSignatureDesc& d, std::string* why = nullptr) {
  GpuBlob* blob = nullptr;
  GpuBlob* err = nullptr;
  if (gpu_failed(gpu_serialize_root_signature(&d, kRootSigVersion1_0, &blob, &err))) {
    if (why && err) *why = static_cast<const char*>(err->GetBufferPointer());
    if (err) err->Release();
    return nullptr;
  }
  GpuRootSignature* r = nullptr;
  EXPECT_EQ(g.dev->CreateRootSignature(0, blob->GetBufferPointer(), blob->GetBufferSize(), &r), kGpuOk);
  // The blob is needed only until the signature exists; the same goes for the parameters and
  // ranges d points to, which may be locals of the caller.
  blob->Release();
  return r;
}

// The four constants act as the columns of a matrix: the position is x, y and z times the first
// three plus the fourth. With identity constants, (0, 1, 0) becomes (0, 1, 0, 1). The layout's
// TEXCOORD is supplied but not read by this shader.
const char kVs[] = R"(
cbuffer T : register(b0) { float4 c0; float4 c1; float4 c2; float4 c3; };
struct O { float4 pos : SV_Position; float4 col : COLOR0; };
O main(float3 p : POSITION, float4 c : COLOR) {
  O o; o.pos = c0 * p.x + c1 * p.y + c2 * p.z + c3; o.col = c; return o;
})";
// Answers the interpolated colour unchanged, so a triangle whose vertices share one colour gives
// exactly that colour.
const char kPs[] = R"(
float4 main(float4 pos : SV_Position, float4 col : COLOR0) : SV_Target { return col; })";

struct Vertex {
  float x, y, z, r, g, b, a, u, v;
};
// The offsets follow Vertex and must change with it: three position floats end at byte 12, four
// colour floats at 28, and two texture coordinates at 36, the size of the struct.
const GpuInputElement kLayout[] = {{"POSITION", 0, kFmtR32G32B32Float, 0, 0, 0, 0},
                                   {"COLOR", 0, kFmtR32G32B32A32Float, 0, 12, 0, 0},
                                   {"TEXCOORD", 0, kFmtR32G32Float, 0, 28, 0, 0}};

// The common starting point of the graphics pipelines, which callers adjust afterwards. It stores
// pointers into the blobs, so those must stay alive until the pipeline has been created. There is
// no depth buffer, and ps may be null.
GpuPipelineDesc pipeline_desc(GpuRootSignature* root, GpuBlob* vs, GpuBlob* ps, uint32_t cull, int ccw) {
  GpuPipelineDesc d{};
  d.pRootSignature = root;
  d.VS = {vs->GetBufferPointer(), vs->GetBufferSize()};
  if (ps) d.PS = {ps->GetBufferPointer(), ps->GetBufferSize()};
  // The description starts zeroed, and a zero write mask would let no channel reach the target.
  // The same goes for the sample mask below it, where zero would drop the only sample.
  d.BlendState.RenderTarget[0].RenderTargetWriteMask = 0xF;
  d.SampleMask = 0xFFFFFFFF;
  d.RasterizerState.FillMode = kFillSolid;
  d.RasterizerState.CullMode = cull;
  d.RasterizerState.FrontCounterClockwise = ccw;
  d.RasterizerState.DepthClipEnable = 1;
  d.pInputElementDescs = kLayout;
  d.NumElements = 3;
  d.PrimitiveTopologyType = kTopoTypeTriangle;
  d.NumRenderTargets = 1;
  d.RTVFormats[0] = kFmtR8G8B8A8Unorm;
  d.SampleCount = 1;
  return d;
}

GpuRootSignature* constants_root(Gpu& g) {
  // Sixteen 32-bit values at b0, which is the four float4 of the cbuffer in kVs. The flag in the
  // next line is needed because these pipelines read a vertex buffer.
  GpuRootParameter p{kRootConstants, 0, nullptr, 0, 0, 16, kVisVertex};
  GpuRootSignatureDesc d{1, &p, 0, nullptr, kRootFlagAllowInputLayout};
  return root_from(g, d);
}

// Draws one triangle (clockwise on screen when cw) into a cleared 32x32 target and
// answers the centre pixel.
std::vector<uint8_t> draw_triangle(Gpu& g, GpuPipelineState* pso, GpuRootSignature* root, bool cw) {
  Target t(g.dev, g.rtv_heap, 32, 32, 3);
  // Bottom left, top, bottom right with y pointing up, which runs clockwise on screen. Swapping
  // the last two reverses the winding without moving the shape, so the same pixels are covered in
  // both cases.
  Vertex v[3] = {{-1, -1, 0, 1, 1, 0, 1, 0, 0}, {0, 1, 0, 1, 1, 0, 1, 0, 0}, {1, -1, 0, 1, 1, 0, 1, 0, 0}};
  if (!cw) std::swap(v[1], v[2]);
  GpuResource* vb = nullptr;
  auto bd = buffer_desc(sizeof v);
  EXPECT_EQ(g.dev->CreateCommittedResource(kHeapUpload, &bd, kStateGenericRead, nullptr, &vb), kGpuOk);
  void* p = nullptr;
  vb->Map(0, nullptr, &p);
  std::memcpy(p, v, sizeof v);
  GpuCommandList* l = g.begin();
  t.clear_and_bind(l);
  l->SetGraphicsRootSignature(root);
  // Identity constants leave the positions as they are, with w = 1, so the corners lie on the
  // edges of clip space and the centre is inside the triangle.
  const float ident[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  l->SetGraphicsRoot32BitConstants(0, 16, ident, 0);
  l->SetPipelineState(pso);
  l->IASetPrimitiveTopology(kTopoTriangleList);
  // The stride is 36 bytes and the whole view 108, for three vertices.
  GpuVertexBufferView view{vb->GetGPUVirtualAddress(), sizeof v, sizeof(Vertex)};
  l->IASetVertexBuffers(0, 1, &view);
  l->DrawInstanced(3, 1, 0, 0);
  t.copy_out(l);
  g.finish();
  // Released after finish(), when the draw that read it is done.
  vb->Release();
  // Reads the copied-out data, which is valid here because finish() has waited for the copy. A
  // culled triangle leaves the clear colour at this pixel.
  return t.pixel(16, 16);
}

TEST(GpuLayer, fixed_shaders_draw_and_winding_meets_culling) {
  Gpu& g = Gpu::get();
  g.errors();
  GpuBlob* vs = compile(kVs, "vs_5_0");
  GpuBlob* ps = compile(kPs, "ps_5_0");
  ASSERT_TRUE(vs && ps);
  GpuRootSignature* root = constants_root(g);
  ASSERT_TRUE(root);
  // Yellow is the vertex colour, black the colour the target is cleared to; black therefore means
  // that the triangle was culled.
  const std::vector<uint8_t> yellow{255, 255, 0, 255}, black{0, 0, 0, 255};
  // Clockwise is the platform's front unless FrontCounterClockwise.
  struct Case {
    // The last two rows repeat back-face culling with the front side switched: with ccw = 1 the
    // clockwise triangle counts as the back and vanishes, and the reversed one is drawn. The
    // uncull rows show that both windings do reach the target.
    uint32_t cull;
    int ccw;
    bool cw;
    bool drawn;
  } cases[] = {{kCullNone, 0, true, true},  {kCullNone, 0, false, true}, {kCullBack, 0, true, true},
               {kCullBack, 0, false, false}, {kCullFront, 0, true, false}, {kCullBack, 1, true, false},
               {kCullBack, 1, false, true}};
  for (const Case& c : cases) {
    GpuPipelineDesc d = pipeline_desc(root, vs, ps, c.cull, c.ccw);
    GpuPipelineState* pso = nullptr;
    ASSERT_EQ(g.dev->CreateGraphicsPipelineState(&d, &pso), kGpuOk);
    EXPECT_EQ(draw_triangle(g, pso, root, c.cw), c.drawn ? yellow : black)
        << "cull " << c.cull << " ccw " << c.ccw << " cw " << c.cw;
    // A pipeline per case, as culling and front side are part of the pipeline and cannot be
    // changed on the list.
    pso->Release();
  }
  EXPECT_EQ(g.errors(), std::vector<std::string>{});
  root->Release();
  vs->Release();
  ps->Release();
}

TEST(GpuLayer, varyings_link_by_semantic_whatever_their_order) {
  Gpu& g = Gpu::get();
  g.errors();
  const char vs[] = R"(
cbuffer T : register(b0) { float4 c0; float4 c1; float4 c2; float4 c3; };
struct O { float4 pos : SV_Position; float2 uv : TEXCOORD0; float4 fog : FOG; float4 col : COLOR0; };
O main(float3 p : POSITION, float4 c : COLOR) {
  O o; o.pos = c0 * p.x + c1 * p.y + c2 * p.z + c3; o.uv = float2(0.25, 0.5); o.fog = float4(0, 0, 1, 1); o.col = c;
  return o;
})";
  const char ps[] = R"(
float4 main(float4 col : COLOR0, float4 fog : FOG, float2 uv : TEXCOORD0) : SV_Target {
  return float4(col.r, uv.x, fog.b, 1);
})";
  // The vertex shader writes uv, fog, colour and the pixel shader declares colour, fog, uv.
  // Locations handed out by position in each shader would cross colour with uv, so the link has to
  // go by semantic name.
  GpuBlob* v = compile(vs, "vs_5_0");
  GpuBlob* p = compile(ps, "ps_5_0");
  ASSERT_TRUE(v && p);
  GpuRootSignature* root = constants_root(g);
  GpuPipelineDesc d = pipeline_desc(root, v, p, kCullNone, 0);
  GpuPipelineState* pso = nullptr;
  ASSERT_EQ(g.dev->CreateGraphicsPipelineState(&d, &pso), kGpuOk);
  // Each channel comes from another varying: red from the vertex colour (1 gives 255), green from
  // uv.x (0.25 * 255 = 63.75, rounded to 64) and blue from the fog (1 gives 255). A swapped pair
  // would change at least one of them.
  EXPECT_EQ(draw_triangle(g, pso, root, true), (std::vector<uint8_t>{255, 64, 255, 255}));
  EXPECT_EQ(g.errors(), std::vector<std::string>{});
  pso->Release();
  root->Release();
  v->Release();
  p->Release();
}

// A triangle covering the target from the vertex id alone, and its pipeline for pixel
// shader ps with a table of two views at parameter 0 and, when given, one static sampler.
const char kCoverVs[] =
    "float4 main(uint id : SV_VertexID) : SV_Position {\n    float2 p = float2((id << 1) & 2, id & 2);\n"
    "    return float4(p * float2(2, -2) + float2(-1, 1), 0, 1);\n}\n";
// Owns both objects and releases them when the test ends, also when an assert leaves it early. A
// copy would release them twice, so it is passed to make_cover by address.
struct CoverPipeline {
  GpuRootSignature* root = nullptr;
  GpuPipelineState* pso = nullptr;
  ~CoverPipeline() {
    if (pso) pso->Release();
    if (root) root->Release();
  }
};
// The covering triangle's pipeline for root with the pixel shader ps (null when it
// does not compile or is refused).
GpuPipelineState* cover_pso(Gpu& g, GpuRootSignature* root, const char* ps) {
  // Vertex ids 0, 1, 2 give p = (0, 0), (2, 0), (0, 2), which become the corners (-1, 1), (3, 1),
  // (-1, -3). That one triangle covers the whole of clip space, so each pixel of the target is
  // shaded once.
  GpuBlob* v = compile(kCoverVs, "vs_5_0");
  GpuBlob* p = compile(ps, "ps_5_0");
  GpuPipelineState* pso = nullptr;
  if (v && p) {
    GpuPipelineDesc d = pipeline_desc(root, v, p, kCullNone, 0);
    // The vertices come from the id alone, so the input layout that pipeline_desc fills in is
    // taken out; the roots used here need not allow one either.
    d.pInputElementDescs = nullptr;
    d.NumElements = 0;
    EXPECT_EQ(g.dev->CreateGraphicsPipelineState(&d, &pso), kGpuOk);
  }
  // The bytecode is dropped as soon as the pipeline exists, and the draws that follow do without
  // it.
  if (v) v->Release();
  if (p) p->Release();
  return pso;
}
// Returns nothing because the ASSERT macros it uses need a void function. They leave only this
// helper, so callers check cover.pso again before going on.
void make_cover(Gpu& g, const char* ps, const GpuStaticSampler* sampler, CoverPipeline* out) {
  // One range of two textures, t0 and t1, visible to the pixel shader. They are read from two
  // neighbouring heap slots.
  GpuDescriptorRange views{kRangeSrv, 2, 0, 0, 0};
  GpuRootParameter param{kRootTable, 1, &views, 0, 0, 0, kVisPixel};
  GpuRootSignatureDesc rd{1, &param, sampler ? 1u : 0u, sampler, 0};
  out->root = root_from(g, rd);
  ASSERT_TRUE(out->root);
  out->pso = cover_pso(g, out->root, ps);
  ASSERT_TRUE(out->pso);
}
// Draws it into t with the shader-visible heap's table at parameter 0, then copies t out.
void draw_cover(Gpu& g, GpuCommandList* l, Target& t, GpuRootSignature* root, GpuPipelineState* pso) {
  t.clear_and_bind(l);
  l->SetGraphicsRootSignature(root);
  GpuDescriptorHeap* heaps[1] = {g.srv_heap};
  // The heap is set before the table, since the table's handle points into it. The table starts at
  // the heap's first slot, so t0 is slot 0 and t1 is slot 1, and callers have to write their views
  // there.
  l->SetDescriptorHeaps(1, heaps);
  l->SetGraphicsRootDescriptorTable(0, g.srv_heap->GetGPUDescriptorHandleForHeapStart());
  l->SetPipelineState(pso);
  l->IASetPrimitiveTopology(kTopoTriangleList);
  l->DrawInstanced(3, 1, 0, 0);
  t.copy_out(l);
}

// The depth-to-colour pair: a covering triangle from the vertex id, depth and stencil
// planes read through two views; red/green the low depth bytes, blue the stencil,
// alpha the high depth byte.
TEST(GpuLayer, depth_conversion_pair_reads_both_planes_of_a_depth_buffer) {
  Gpu& g = Gpu::get();
  g.errors();
  const char ps[] =
      "Texture2D<float> dz : register(t0);\nTexture2D<uint2> dst : register(t1);\n"
      "float4 main(float4 pos : SV_Position) : SV_Target {\n    int3 p = int3(pos.xy, 0);\n"
      "    uint d = (uint)round(saturate(dz.Load(p)) * 16777215.0);\n    uint s = dst.Load(p).y;\n"
      "    return float4((d >> 8) & 255u, d & 255u, s & 255u, d >> 16) / 255.0;\n}\n";
  CoverPipeline cover;
  make_cover(g, ps, nullptr, &cover);
  ASSERT_TRUE(cover.pso);

  // The texture is created as a depth target and read later through two colour-like views, one for
  // each plane.
  auto dd = texture_desc(32, 32, kFmtD24UnormS8Uint, kResFlagAllowDepthStencil);
  GpuResource* depth = nullptr;
  ASSERT_EQ(g.dev->CreateCommittedResource(kHeapDefault, &dd, kStateDepthWrite, nullptr, &depth), kGpuOk);
  GpuCpuHandle dsv = g.dsv_heap->GetCPUDescriptorHandleForHeapStart();
  g.dev->CreateDepthStencilView(depth, nullptr, dsv);
  GpuCpuHandle srv = g.srv_heap->GetCPUDescriptorHandleForHeapStart();
  uint32_t inc = g.dev->GetDescriptorHandleIncrementSize(kHeapCbvSrvUav);
  // Both views name the same resource. The first reads the 24-bit depth as its red channel; the
  // second selects plane 1 and delivers the stencil in green, which is why the shader takes .y of
  // that load.
  GpuSrvDesc dz{kFmtR24UnormX8Typeless, kDefaultComponentMapping, 0, 1, 0};
  GpuSrvDesc st{kFmtX24TypelessG8Uint, kDefaultComponentMapping, 0, 1, 1};
  g.dev->CreateShaderResourceView(depth, &dz, srv);
  g.dev->CreateShaderResourceView(depth, &st, GpuCpuHandle{srv.ptr + inc});

  Target t(g.dev, g.rtv_heap, 32, 32, 3);
  GpuCommandList* l = g.begin();
  // Depth and stencil get values that differ from each other, so reading the wrong plane would
  // show in the result.
  l->ClearDepthStencilView(dsv, kClearDepth | kClearStencil, 0.5f, 0x5A, 0, nullptr);
  GpuBarrier to_read{depth, kAllSubresources, kStateDepthWrite, kStatePixelShaderResource};
  // The clear needs the depth-write state and the draw the shader-resource state, so the
  // transition has to stand between them. The barrier after the draw returns the texture to the
  // state it was created in.
  l->ResourceBarrier(1, &to_read);
  draw_cover(g, l, t, cover.root, cover.pso);
  GpuBarrier back{depth, kAllSubresources, kStatePixelShaderResource, kStateDepthWrite};
  l->ResourceBarrier(1, &back);
  g.finish();
  // 0.5 is 0x800000 in 24 bits.
  EXPECT_EQ(t.pixel(5, 5), (std::vector<uint8_t>{0, 0, 0x5A, 0x80}));
  EXPECT_EQ(t.pixel(31, 31), (std::vector<uint8_t>{0, 0, 0x5A, 0x80}));
  EXPECT_EQ(g.errors(), std::vector<std::string>{});
  depth->Release();
}

// Six slices of a square texture, one colour a face, sampled through a cube view in
// the six axis directions, and a 2D view whose mapping moves and forces components.
TEST(GpuLayer, cube_views_sample_their_faces_and_mappings_move_and_force_components) {
  Gpu& g = Gpu::get();
  g.errors();
  const char ps[] =
      "TextureCube cube : register(t0);\nTexture2D flat : register(t1);\nSamplerState s : register(s0);\n"
      "float4 main(float4 pos : SV_Position) : SV_Target {\n"
      "    static const float3 dirs[6] = {float3(1,0,0), float3(-1,0,0), float3(0,1,0), float3(0,-1,0),\n"
      "                                   float3(0,0,1), float3(0,0,-1)};\n"
      "    int x = int(pos.x);\n"
      "    if (x < 6) return cube.Sample(s, dirs[x]);\n"
      "    return flat.Sample(s, float2(0.5, 0.5));\n}\n";
  // Point filtering with clamping, so a sample is a single texel and no colour is mixed across the
  // edges of a face or between mip levels.
  GpuStaticSampler point{kFilterMinMagMipPoint, kAddrClamp, kAddrClamp, kAddrClamp, 0, 0, 0, 0, 0, 1000, 0, 0,
                         kVisPixel};
  CoverPipeline cover;
  make_cover(g, ps, &point, &cover);
  ASSERT_TRUE(cover.pso);

  // Six array slices are what makes the texture usable as a cube; slice f becomes face f in the
  // order +X, -X, +Y, -Y, +Z, -Z, the same order as the shader's directions.
  GpuResourceDesc cd{kDimTexture2D, 0, 4, 4, 6, 1, kFmtR8G8B8A8Unorm, 1, 0, kLayoutUnknown, 0};
  GpuResource* cube = nullptr;
  ASSERT_EQ(g.dev->CreateCommittedResource(kHeapDefault, &cd, kStateCopyDest, nullptr, &cube), kGpuOk);
  GpuResource* flat = nullptr;
  auto fd = texture_desc(4, 4, kFmtR8G8B8A8Unorm, 0);
  ASSERT_EQ(g.dev->CreateCommittedResource(kHeapDefault, &fd, kStateCopyDest, nullptr, &flat), kGpuOk);
  // Faces 0-5 and the flat texture: texel colour (10 f, 20 f + 1, 30 f + 2, 255 - f).
  auto bd = buffer_desc(7 * 256 * 4);
  GpuResource* up = nullptr;
  ASSERT_EQ(g.dev->CreateCommittedResource(kHeapUpload, &bd, kStateGenericRead, nullptr, &up), kGpuOk);
  uint8_t* m = nullptr;
  up->Map(0, nullptr, reinterpret_cast<void**>(&m));
  for (uint32_t f = 0; f < 7; ++f)
    for (uint32_t y = 0; y < 4; ++y)
      for (uint32_t x = 0; x < 4; ++x) {
        // Rows are 256 bytes apart as texture copies require, though only 16 bytes of each are
        // used, so an image takes 4 * 256 = 1024 bytes. A face has one colour throughout, so it
        // does not matter which of its texels the sampler hits.
        uint8_t* t = m + f * 1024 + y * 256 + x * 4;
        t[0] = uint8_t(10 * f), t[1] = uint8_t(20 * f + 1), t[2] = uint8_t(30 * f + 2), t[3] = uint8_t(255 - f);
      }
  up->Unmap(0, nullptr);
  GpuCpuHandle srv = g.srv_heap->GetCPUDescriptorHandleForHeapStart();
  uint32_t inc = g.dev->GetDescriptorHandleIncrementSize(kHeapCbvSrvUav);
  GpuSrvDesc cv{kFmtR8G8B8A8Unorm, kDefaultComponentMapping, 0, 1, 0, kSrvDimTextureCube};
  g.dev->CreateShaderResourceView(cube, &cv, srv);
  // R from B, G forced 0, B forced 1, A from R.
  GpuSrvDesc fv{kFmtR8G8B8A8Unorm, 2 | 4 << 3 | 5 << 6 | 0 << 9 | 0x1000, 0, 1, 0};
  // The second slot is what the shader sees as t1; the cube view written before it is t0.
  g.dev->CreateShaderResourceView(flat, &fv, GpuCpuHandle{srv.ptr + inc});

  // One row of eight pixels: the shader turns the column into a face for x below 6 and samples the
  // flat texture for the rest, so pixel 6 is enough to check the mapping.
  Target t(g.dev, g.rtv_heap, 8, 1, 3);
  GpuCommandList* l = g.begin();
  for (uint32_t f = 0; f < 7; ++f) {
    // The first six copies go to the cube's slices 0 to 5 and the seventh to the only slice of the
    // flat texture.
    GpuCopyLocation dst{f < 6 ? cube : flat, false, f < 6 ? f : 0, {}};
    GpuCopyLocation src{up, true, 0, {f * 1024ull, kFmtR8G8B8A8Unorm, 4, 4, 1, 256}};
    l->CopyTextureRegion(&dst, 0, 0, 0, &src, nullptr);
  }
  GpuBarrier to_read[2] = {{cube, kAllSubresources, kStateCopyDest, kStatePixelShaderResource},
                           {flat, kAllSubresources, kStateCopyDest, kStatePixelShaderResource}};
  l->ResourceBarrier(2, to_read);
  draw_cover(g, l, t, cover.root, cover.pso);
  g.finish();
  for (uint32_t f = 0; f < 6; ++f)
    EXPECT_EQ(t.pixel(f, 0), (std::vector<uint8_t>{uint8_t(10 * f), uint8_t(20 * f + 1), uint8_t(30 * f + 2),
                                                   uint8_t(255 - f)}))
        << "face " << f;
  // Red takes the texel's blue, 182; green and blue are the forced 0 and 1; alpha takes the
  // texel's red, 60.
  EXPECT_EQ(t.pixel(6, 0), (std::vector<uint8_t>{182, 0, 255, 60}));  // the flat texel (60, 121, 182, 249)
  EXPECT_EQ(g.errors(), std::vector<std::string>{});

  // Refused: a cube view of one slice, a slice past the last, a box past the source,
  // six slices of a render target.
  GpuCpuHandle spare{srv.ptr + 2 * inc};
  // Written to a slot outside the table, so that the views used above stay as they are.
  g.dev->CreateShaderResourceView(flat, &cv, spare);
  EXPECT_EQ(g.errors().size(), 1u);
  l = g.begin();
  // Both textures were left in the pixel-shader state by the draw. They are moved to the states a
  // copy needs, so that the two errors counted below come from the slice and the box and not from
  // wrong states.
  GpuBarrier to_copy{cube, kAllSubresources, kStatePixelShaderResource, kStateCopyDest};
  l->ResourceBarrier(1, &to_copy);
  // Slices run from 0 to 5, so 6 is the first that does not exist.
  GpuCopyLocation past{cube, false, 6, {}};
  GpuCopyLocation from{up, true, 0, {0, kFmtR8G8B8A8Unorm, 4, 4, 1, 256}};
  l->CopyTextureRegion(&past, 0, 0, 0, &from, nullptr);
  GpuBarrier flat_src{flat, kAllSubresources, kStatePixelShaderResource, kStateCopySource};
  l->ResourceBarrier(1, &flat_src);
  GpuCopyLocation face0{cube, false, 0, {}};
  GpuCopyLocation whole{flat, false, 0, {}};
  // The right edge of 5 is one texel past the 4-wide source.
  GpuBox wide{0, 0, 0, 5, 4, 1};
  l->CopyTextureRegion(&face0, 0, 0, 0, &whole, &wide);
  g.finish();
  // One error for each refused copy. The rest of the list is not affected: finish() still expects
  // it to close and complete.
  EXPECT_EQ(g.errors().size(), 2u);
  GpuResourceDesc rt6{kDimTexture2D, 0, 4, 4, 6, 1, kFmtR8G8B8A8Unorm, 1, 0, kLayoutUnknown, kResFlagAllowRenderTarget};
  GpuResource* none = nullptr;
  // The same six slices were accepted above without the flag, so it is the render target use that
  // is refused.
  EXPECT_EQ(g.dev->CreateCommittedResource(kHeapDefault, &rt6, kStateRenderTarget, nullptr, &none), kGpuInvalidArg);
  cube->Release();
  flat->Release();
  up->Release();
}

TEST(GpuLayer, pipeline_creation_refuses_damaged_containers_and_unbound_registers) {
  Gpu& g = Gpu::get();
  GpuBlob* vs = compile(kVs, "vs_5_0");
  GpuBlob* ps = compile(kPs, "ps_5_0");
  ASSERT_TRUE(vs && ps);
  GpuRootSignature* root = constants_root(g);
  // One byte changed anywhere past the checksum, a short container, a foreign magic.
  std::vector<uint8_t> bytes = vs->bytes;
  struct Damage {
    const char* what;
    std::vector<uint8_t> bytes;
  } damages[] = {{"flipped byte", bytes}, {"truncated", {bytes.begin(), bytes.begin() + 40}}, {"magic", bytes}};
  // A byte in the middle is changed with a single bit, which must be caught by the checksum; the
  // foreign first byte is caught by the magic.
  damages[0].bytes[bytes.size() / 2] ^= 0x40;
  damages[2].bytes[0] = 'X';
  for (auto& dmg : damages) {
    GpuPipelineDesc d = pipeline_desc(root, vs, ps, kCullNone, 0);
    // Only the vertex shader is damaged, the pixel shader stays valid, so the refusal can come
    // from nothing else.
    d.VS = {dmg.bytes.data(), dmg.bytes.size()};
    GpuPipelineState* pso = nullptr;
    EXPECT_EQ(g.dev->CreateGraphicsPipelineState(&d, &pso), kGpuInvalidArg) << dmg.what;
    EXPECT_EQ(pso, nullptr);
  }
  // Valid checksum around SPIR-V that does not validate.
  std::vector<uint32_t> junk = {0x07230203, 0x00010600, 0, 10, 0, 0xDEADBEEF};
  // Wrapping the words with the regular writer gives a container whose checksum holds, so reading
  // gets as far as the SPIR-V check. The first five words form a module header; the sixth claims
  // an instruction 0xDEAD = 57005 words long where only one word is left.
  std::vector<uint8_t> bad = gpu_container_write(junk, GpuShaderReflection{});
  std::string why;
  std::vector<uint32_t> out;
  GpuShaderReflection r;
  EXPECT_FALSE(gpu_container_read(bad.data(), bad.size(), &out, &r, &why));
  EXPECT_NE(why.find("SPIR-V"), std::string::npos) << why;

  // t16 lies outside the sixteen-texture table of a 19-parameter signature.
  GpuDescriptorRange srv{kRangeSrv, 16, 0, 0, kRangeOffsetAppend};
  // Declared outside the loop because each parameter keeps a pointer to its range until root_from
  // has serialised the signature.
  GpuDescriptorRange smp[16];
  GpuRootParameter params[19];
  // Parameter 0 is b0 for the vertex shader, 1 the table of t0 to t15, 2 is b1 for the pixel
  // shader, and 3 to 18 are one-sampler tables for s0 to s15: 1 + 1 + 1 + 16 = 19.
  params[0] = {kRootCbv, 0, nullptr, 0, 0, 0, kVisVertex};
  params[1] = {kRootTable, 1, &srv, 0, 0, 0, kVisPixel};
  params[2] = {kRootCbv, 0, nullptr, 1, 0, 0, kVisPixel};
  for (uint32_t i = 0; i < 16; i++) {
    smp[i] = {kRangeSampler, 1, i, 0, 0};
    params[3 + i] = {kRootTable, 1, &smp[i], 0, 0, 0, kVisPixel};
  }
  GpuRootSignatureDesc rd{19, params, 0, nullptr, kRootFlagAllowInputLayout};
  GpuRootSignature* vp_root = root_from(g, rd);
  ASSERT_TRUE(vp_root);
  // Builds a pixel shader that differs only in the texture register it reads, so the two results
  // below can differ for no other reason. The caller releases the blob.
  auto ps_reading = [&](int reg) {
    std::string t = "Texture2D tx : register(t" + std::to_string(reg) +
                    "); SamplerState sm : register(s0);\n"
                    "float4 main(float4 pos : SV_Position, float4 col : COLOR0) : SV_Target {"
                    " return tx.Sample(sm, col.xy); }";
    return compile(t, "ps_5_0");
  };
  const char vs_cb[] = R"(
cbuffer T : register(b0) { float4 c0; };
struct O { float4 pos : SV_Position; float4 col : COLOR0; };
O main(float3 p : POSITION, float4 c : COLOR) { O o; o.pos = c0 * p.x; o.col = c; return o; })";
  GpuBlob* v2 = compile(vs_cb, "vs_5_0");
  // Register 15 is the last one in the table and 16 the first outside it, which tests both sides
  // of the limit.
  for (int reg : {15, 16}) {
    GpuBlob* p = ps_reading(reg);
    ASSERT_TRUE(p);
    GpuPipelineDesc d = pipeline_desc(vp_root, v2, p, kCullNone, 0);
    GpuPipelineState* pso = nullptr;
    // Emptied before the call, so the one error expected for t16 is known to come from this
    // pipeline. The message must name the register, as a bare refusal would not tell which binding
    // is lacking.
    g.errors();
    EXPECT_EQ(g.dev->CreateGraphicsPipelineState(&d, &pso), reg == 15 ? kGpuOk : kGpuInvalidArg) << reg;
    if (reg == 16) {
      auto errs = g.errors();
      ASSERT_EQ(errs.size(), 1u);
      EXPECT_NE(errs[0].find("t16"), std::string::npos) << errs[0];
    }
    // Null in the refused case, so only the accepted pipeline is released.
    if (pso) pso->Release();
    p->Release();
  }
  // A register bound twice is a serialisation error with its text.
  GpuRootParameter twice[2] = {{kRootCbv, 0, nullptr, 0, 0, 0, kVisAll}, {kRootConstants, 0, nullptr, 0, 0, 4, kVisAll}};
  // A root buffer and root constants both claim b0 for the same shader stages, so there would be
  // no telling which one a shader reads.
  GpuRootSignatureDesc td{2, twice, 0, nullptr, 0};
  std::string text;
  EXPECT_EQ(root_from(g, td, &text), nullptr);
  EXPECT_NE(text.find("b0"), std::string::npos) << text;
  // Compile errors come back as text.
  std::string err;
  EXPECT_EQ(compile("float4 main( : SV_Target { }", "ps_5_0", &err), nullptr);
  EXPECT_FALSE(err.empty());
  v2->Release();
  vp_root->Release();
  root->Release();
  vs->Release();
  ps->Release();
}

TEST(GpuLayer, barrier_with_a_wrong_before_state_is_reported) {
  Gpu& g = Gpu::get();
  Target t(g.dev, g.rtv_heap, 8, 8, 0);
  g.errors();
  GpuCommandList* l = g.begin();
  GpuBarrier b{t.tex, kAllSubresources, kStatePixelShaderResource, kStateCopySource};
  l->ResourceBarrier(1, &b);
  // Read before the list is closed: the mismatch is reported while the barrier is being recorded,
  // not when the work runs.
  auto errs = g.errors();
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_NE(errs[0].find("before"), std::string::npos);
  // Names the wrong barrier's after state as its before state. That no further error follows shows
  // that the layer goes on tracking from the after state even when the before state was wrong.
  GpuBarrier back{t.tex, kAllSubresources, kStateCopySource, kStateRenderTarget};
  l->ResourceBarrier(1, &back);
  g.finish();
  EXPECT_EQ(g.errors(), std::vector<std::string>{});
}

}  // namespace

namespace {

// ---- compute, unordered access, descriptor copies, injected failures ---------------
const char kCopyCs[] = R"(
Texture2D<float> src : register(t0);
RWTexture2D<float> dst : register(u0);
[numthreads(8, 8, 1)]
void main(uint3 id : SV_DispatchThreadID) {
  uint w, h;
  dst.GetDimensions(w, h);
  if (id.x < w && id.y < h) dst[id.xy] = src.Load(int3(id.xy, 0)) + id.x;
}
)";

TEST(GpuLayer, compute_writes_an_unordered_access_texture_through_copied_descriptors) {
  Gpu& g = Gpu::get();
  // A width that is not a multiple of the shader's group size of 8, so the last group is only
  // partly used.
  const uint32_t w = 12, h = 8;
  GpuResource *src = nullptr, *dst = nullptr, *rb = nullptr;
  auto sd = texture_desc(w, h, kFmtR32Float, kResFlagAllowRenderTarget);
  ASSERT_EQ(g.dev->CreateCommittedResource(kHeapDefault, &sd, kStateRenderTarget, nullptr, &src), kGpuOk);
  auto dd = texture_desc(w, h, kFmtR32Float, kResFlagAllowUnorderedAccess);
  ASSERT_EQ(g.dev->CreateCommittedResource(kHeapDefault, &dd, kStateUnorderedAccess, nullptr, &dst), kGpuOk);
  auto bd = buffer_desc(256 * h);
  ASSERT_EQ(g.dev->CreateCommittedResource(kHeapReadback, &bd, kStateCopyDest, nullptr, &rb), kGpuOk);
  GpuCpuHandle rtv = g.rtv_heap->GetCPUDescriptorHandleForHeapStart();
  g.dev->CreateRenderTargetView(src, nullptr, rtv);
  // The views in a CPU-only heap, copied into the shader-visible one at 10 and 11.
  GpuDescriptorHeap* cpu = nullptr;
  // Without the shader-visible flag the heap cannot be bound to a list; its views can only be
  // copied from.
  ASSERT_EQ(g.dev->CreateDescriptorHeap(kHeapCbvSrvUav, 4, 0, &cpu), kGpuOk);
  uint32_t inc = g.dev->GetDescriptorHandleIncrementSize(kHeapCbvSrvUav);
  GpuCpuHandle c0 = cpu->GetCPUDescriptorHandleForHeapStart(), c1{c0.ptr + inc};
  g.dev->CreateShaderResourceView(src, nullptr, c0);
  g.dev->CreateUnorderedAccessView(dst, nullptr, c1);
  GpuCpuHandle to{g.srv_heap->GetCPUDescriptorHandleForHeapStart().ptr + 10 * inc};
  GpuCpuHandle from[2] = {c0, c1};
  uint32_t two = 2, ones[2] = {1, 1};
  // One destination range of two descriptors is filled from two source ranges of one each. The
  // ranges differ in number but both sides add up to two, so c0 lands in slot 10 and c1 in slot
  // 11.
  g.dev->CopyDescriptors(1, &to, &two, 2, from, ones, kHeapCbvSrvUav);
  cpu->Release();  // the copies keep their views
  // Two tables of one view each and not one table of two, so the dispatch sets a handle for each
  // of them, to slots 10 and 11.
  GpuDescriptorRange rs{kRangeSrv, 1, 0, 0, 0}, ru{kRangeUav, 1, 0, 0, 0};
  GpuRootParameter p[2] = {{kRootTable, 1, &rs, 0, 0, 0, kVisAll}, {kRootTable, 1, &ru, 0, 0, 0, kVisAll}};
  GpuRootSignature* root = root_from(g, {2, p, 0, nullptr, 0});
  ASSERT_TRUE(root);
  GpuBlob* cs = compile(kCopyCs, "cs_5_0");
  ASSERT_TRUE(cs);
  GpuComputePipelineDesc pd{root, {cs->GetBufferPointer(), cs->GetBufferSize()}};
  GpuPipelineState* pso = nullptr;
  ASSERT_EQ(g.dev->CreateComputePipelineState(&pd, &pso), kGpuOk);
  GpuCommandList* l = g.begin();
  const float quarter[4] = {0.25f, 0, 0, 0};
  l->ClearRenderTargetView(rtv, quarter, 0, nullptr);
  // A compute shader reads the texture, so the target state is the one for shaders other than the
  // pixel shader.
  GpuBarrier b{src, kAllSubresources, kStateRenderTarget, kStateNonPixelShaderResource};
  l->ResourceBarrier(1, &b);
  l->SetPipelineState(pso);
  l->SetComputeRootSignature(root);
  GpuGpuHandle t0 = g.srv_heap->GetGPUDescriptorHandleForHeapStart();
  l->SetComputeRootDescriptorTable(0, {t0.ptr + 10 * inc});
  l->SetComputeRootDescriptorTable(1, {t0.ptr + 11 * inc});
  // Two groups of 8 by 8 cover 16 by 8 texels. The threads at x = 12 to 15 lie outside the 12-wide
  // texture and are dropped by the shader's own bounds check.
  l->Dispatch(2, 1, 1);
  // Makes the copy wait for the shader's writes; the transition to copy source follows it.
  l->UavBarrier(dst);
  GpuBarrier out{dst, kAllSubresources, kStateUnorderedAccess, kStateCopySource};
  l->ResourceBarrier(1, &out);
  GpuCopyLocation cd{rb, true, 0, {0, kFmtR32Float, w, h, 1, 256}}, cs_loc{dst, false, 0, {}};
  l->CopyTextureRegion(&cd, 0, 0, 0, &cs_loc, nullptr);
  g.finish();
  EXPECT_EQ(g.errors(), std::vector<std::string>());
  void* m = nullptr;
  ASSERT_EQ(rb->Map(0, nullptr, &m), kGpuOk);
  for (uint32_t y = 0; y < h; y++)
    for (uint32_t x = 0; x < w; x++) {
      float v;
      std::memcpy(&v, static_cast<uint8_t*>(m) + y * 256 + x * 4, 4);
      // Compared exactly: 0.25 plus a whole number up to 11 has an exact float value, so no
      // tolerance is needed.
      ASSERT_EQ(v, 0.25f + float(x)) << x << "," << y;
    }
  rb->Unmap(0, nullptr);
  for (GpuObject* o : std::initializer_list<GpuObject*>{pso, root, rb, dst, src}) o->Release();
  cs->Release();
}

// One table, its first view rewritten between the draws of one list (in place, by a
// copy, back to an earlier texture): each draw reads the view its table held when it
// was recorded, and an earlier draw keeps what it read.
TEST(GpuLayer, a_view_rewritten_in_a_table_is_read_by_the_next_draw_of_the_same_list) {
  Gpu& g = Gpu::get();
  g.errors();
  const char ps[] =
      "Texture2D a : register(t0);\nTexture2D b : register(t1);\n"
      "float4 main(float4 pos : SV_Position) : SV_Target { return a.Load(int3(0, 0, 0)); }\n";
  CoverPipeline cover;
  make_cover(g, ps, nullptr, &cover);
  ASSERT_TRUE(cover.pso);
  const uint8_t colours[3][4] = {{200, 10, 20, 255}, {30, 210, 40, 255}, {50, 60, 220, 255}};
  // One 256-byte row for each of the three 1 by 1 textures, the row spacing that the copies below
  // give.
  auto bd = buffer_desc(3 * 256);
  GpuResource* up = nullptr;
  ASSERT_EQ(g.dev->CreateCommittedResource(kHeapUpload, &bd, kStateGenericRead, nullptr, &up), kGpuOk);
  uint8_t* m = nullptr;
  up->Map(0, nullptr, reinterpret_cast<void**>(&m));
  for (uint32_t i = 0; i < 3; i++) std::memcpy(m + i * 256, colours[i], 4);
  up->Unmap(0, nullptr);
  GpuResource* tex[3] = {};
  auto td = texture_desc(1, 1, kFmtR8G8B8A8Unorm, 0);
  for (auto& t : tex) ASSERT_EQ(g.dev->CreateCommittedResource(kHeapDefault, &td, kStateCopyDest, nullptr, &t), kGpuOk);
  const uint32_t inc = g.dev->GetDescriptorHandleIncrementSize(kHeapCbvSrvUav);
  const GpuCpuHandle slot0 = g.srv_heap->GetCPUDescriptorHandleForHeapStart();
  // Slot 20 lies outside the table. The view there is written before recording and later copied
  // over slot 0 between two draws.
  const GpuCpuHandle spare{slot0.ptr + 20 * inc};
  g.dev->CreateShaderResourceView(tex[2], nullptr, spare);
  // Slot 1 may still hold a view that another test wrote for a texture it has since released. The
  // table takes in this slot, so it is given a null view.
  g.dev->CreateShaderResourceView(nullptr, nullptr, GpuCpuHandle{slot0.ptr + inc});  // the table's unread view
  // What happens to the first slot before each draw, and the texture the draw must read.
  enum Step { kView0, kView1, kCopySpare, kView0Again };
  const struct {
    Step step;
    uint32_t reads;
  } draws[] = {{kView0, 0}, {kView1, 1}, {kCopySpare, 2}, {kView0Again, 0}};
  std::vector<std::unique_ptr<Target>> targets;
  GpuCommandList* l = g.begin();
  for (uint32_t i = 0; i < 3; i++) {
    GpuCopyLocation dst{tex[i], false, 0, {}};
    GpuCopyLocation src{up, true, 0, {i * 256ull, kFmtR8G8B8A8Unorm, 1, 1, 1, 256}};
    // The uploads go into the same list ahead of the draws, so it takes a single submission and no
    // draw can run before its texture is filled.
    l->CopyTextureRegion(&dst, 0, 0, 0, &src, nullptr);
    GpuBarrier b{tex[i], kAllSubresources, kStateCopyDest, kStatePixelShaderResource};
    l->ResourceBarrier(1, &b);
  }
  for (const auto& d : draws) {
    // The views are changed on the CPU while the list is open and none of its draws has run. If
    // the table were read only at execution, the four draws would show the last view written,
    // texture 0.
    if (d.step == kView0 || d.step == kView0Again) g.dev->CreateShaderResourceView(tex[0], nullptr, slot0);
    if (d.step == kView1) g.dev->CreateShaderResourceView(tex[1], nullptr, slot0);
    // The range sizes are left out, which means one descriptor per range.
    if (d.step == kCopySpare) g.dev->CopyDescriptors(1, &slot0, nullptr, 1, &spare, nullptr, kHeapCbvSrvUav);
    // A target for each draw, so that the result of an earlier one can still be checked at the
    // end; the four use render target slots 0 to 3.
    targets.push_back(std::make_unique<Target>(g.dev, g.rtv_heap, 4, 4, uint32_t(targets.size())));
    draw_cover(g, l, *targets.back(), cover.root, cover.pso);
  }
  g.finish();
  for (size_t i = 0; i < targets.size(); i++) {
    const uint8_t* c = colours[draws[i].reads];
    EXPECT_EQ(targets[i]->pixel(2, 2), (std::vector<uint8_t>{c[0], c[1], c[2], c[3]})) << "draw " << i;
  }
  EXPECT_EQ(g.errors(), std::vector<std::string>{});
  for (auto* t : tex) t->Release();
  up->Release();
}

// Each draw reads the constants at its own root buffer address, and a draw between
// them with root constants reads those, while the rest of the bound state stays.
TEST(GpuLayer, draws_that_move_only_their_root_constants_read_their_own_values) {
  Gpu& g = Gpu::get();
  g.errors();
  GpuBlob* v = compile(kCoverVs, "vs_5_0");
  GpuBlob* p = compile("cbuffer C : register(b0) { float4 colour; };\n"
                       "float4 main(float4 pos : SV_Position) : SV_Target { return colour; }\n",
                       "ps_5_0");
  ASSERT_TRUE(v && p);
  // Both root signatures put their parameter at b0, so the same two shaders work with either and
  // only the way the colour is supplied differs.
  GpuRootParameter cbv{kRootCbv, 0, nullptr, 0, 0, 0, kVisPixel};
  GpuRootParameter consts{kRootConstants, 0, nullptr, 0, 0, 4, kVisPixel};
  GpuRootSignatureDesc rd_cbv{1, &cbv, 0, nullptr, 0}, rd_consts{1, &consts, 0, nullptr, 0};
  GpuRootSignature* roots[2] = {root_from(g, rd_cbv), root_from(g, rd_consts)};
  ASSERT_TRUE(roots[0] && roots[1]);
  GpuPipelineState* psos[2] = {};
  for (uint32_t i = 0; i < 2; i++) {
    // A pipeline is tied to its root signature, so the shaders are built into one for each.
    GpuPipelineDesc d = pipeline_desc(roots[i], v, p, kCullNone, 0);
    d.pInputElementDescs = nullptr;
    d.NumElements = 0;
    ASSERT_EQ(g.dev->CreateGraphicsPipelineState(&d, &psos[i]), kGpuOk);
  }
  v->Release();
  p->Release();
  const float colours[4][4] = {{1, 0, 0, 1}, {0, 1, 0, 1}, {0, 0, 1, 1}, {1, 1, 0, 1}};
  auto bd = buffer_desc(4 * 256);
  GpuResource* cb = nullptr;
  ASSERT_EQ(g.dev->CreateCommittedResource(kHeapUpload, &bd, kStateGenericRead, nullptr, &cb), kGpuOk);
  uint8_t* m = nullptr;
  cb->Map(0, nullptr, reinterpret_cast<void**>(&m));
  // The blocks are 256 bytes apart because the address of a constant buffer view has to be a
  // multiple of 256.
  for (uint32_t i = 0; i < 4; i++) std::memcpy(m + i * 256, colours[i], 16);
  cb->Unmap(0, nullptr);
  // Draw k: root buffer k, except draw 2, which gives the colour as root constants.
  std::vector<std::unique_ptr<Target>> targets;
  GpuCommandList* l = g.begin();
  for (uint32_t k = 0; k < 4; k++) {
    targets.push_back(std::make_unique<Target>(g.dev, g.rtv_heap, 4, 4, k));
    targets.back()->clear_and_bind(l);
    // Draws 0 and 1 differ only in the buffer address; draw 2 switches to the root constants, and
    // draw 3 goes back to the buffer and must not show draw 1's or draw 2's colour.
    const uint32_t r = k == 2 ? 1 : 0;
    l->SetGraphicsRootSignature(roots[r]);
    if (r)
      l->SetGraphicsRoot32BitConstants(0, 4, colours[k], 0);
    else
      l->SetGraphicsRootConstantBufferView(0, cb->GetGPUVirtualAddress() + k * 256);
    l->SetPipelineState(psos[r]);
    l->IASetPrimitiveTopology(kTopoTriangleList);
    l->DrawInstanced(3, 1, 0, 0);
    targets.back()->copy_out(l);
  }
  g.finish();
  for (uint32_t k = 0; k < 4; k++) {
    std::vector<uint8_t> want;
    // The channels are only 0 or 1, so the product is exactly 0 or 255 and the cast loses nothing.
    for (float c : colours[k]) want.push_back(uint8_t(c * 255));
    EXPECT_EQ(targets[k]->pixel(2, 2), want) << "draw " << k;
  }
  EXPECT_EQ(g.errors(), std::vector<std::string>{});
  for (auto* x : psos) x->Release();
  for (auto* x : roots) x->Release();
  cb->Release();
}

// The bytes a constant buffer declares, read from the shader's code (whole 16-byte
// registers, arrays and matrices by their strides), whatever the shader reads of it.
TEST(GpuLayer, reflection_gives_the_bytes_each_constant_buffer_declares) {
  const struct {
    // The expected sizes follow the 16-byte registers: 512 * 16 + 2 * 16 = 8224; a 64-byte matrix
    // and three float2 at a stride of 16 give 64 + 48 = 112; a float3 and a float share one
    // register, so with two uint4 the total is 16 + 32 = 48. A lone float still counts as 16.
    const char* decl;
    const char* use;
    uint32_t reg, bytes;
  } cases[] = {
      {"cbuffer C : register(b0) { float4 a; };", "a", 0, 16},
      {"cbuffer C : register(b2) { float x; };", "float4(x, 0, 0, 1)", 2, 16},
      {"cbuffer C : register(b0) { float4 c[512]; float4 s; float4 o; };", "c[3] * s + o", 0, 8224},
      {"cbuffer C : register(b1) { float4x4 m; float2 t[3]; };", "m[1] + float4(t[2], 0, 0)", 1, 112},
      {"cbuffer C : register(b0) { float3 p; float w; uint4 u[2]; };", "float4(p, w) + float4(u[1])", 0, 48},
  };
  for (const auto& c : cases) {
    const std::string ps = std::string(c.decl) + "\nfloat4 main(float4 pos : SV_Position) : SV_Target { return " +
                           c.use + "; }\n";
    std::string errors;
    GpuBlob* code = compile(ps, "ps_5_0", &errors);
    ASSERT_TRUE(code) << errors;
    std::vector<uint32_t> spirv;
    GpuShaderReflection refl;
    std::string why;
    ASSERT_TRUE(gpu_container_read(code->GetBufferPointer(), code->GetBufferSize(), &spirv, &refl, &why)) << why;
    code->Release();
    // Stays 0 when the register is not listed at all, so a missing resource fails the comparison
    // as well as a wrong size.
    uint32_t bytes = 0;
    for (const auto& r : refl.resources)
      if (r.reg_class == kRegB && r.reg == c.reg) bytes = r.bytes;
    EXPECT_EQ(bytes, c.bytes) << c.decl;
  }
}

// A root buffer view is read as far as its constant buffer is declared: a constant
// picked by an index read from the root constants, up to the declaration's last.
TEST(GpuLayer, an_indexed_constant_reads_as_far_as_its_buffer_is_declared) {
  Gpu& g = Gpu::get();
  g.errors();
  // b0 is given as a buffer address, with no size, and b1 as one root constant. How far b0 may be
  // read has to come from the shader's declaration, 1024 * 16 = 16384 bytes.
  GpuRootParameter params[2] = {{kRootCbv, 0, nullptr, 0, 0, 0, kVisPixel},
                                {kRootConstants, 0, nullptr, 1, 0, 1, kVisPixel}};
  GpuRootSignatureDesc rd{2, params, 0, nullptr, 0};
  GpuRootSignature* root = root_from(g, rd);
  ASSERT_TRUE(root);
  GpuPipelineState* pso = cover_pso(g, root,
                                    "cbuffer Big : register(b0) { float4 c[1024]; };\n"
                                    "cbuffer Pick : register(b1) { uint i; };\n"
                                    "float4 main(float4 pos : SV_Position) : SV_Target { return c[i]; }\n");
  ASSERT_TRUE(pso);
  // The constants at 256 bytes into a buffer that ends with them: c[n] = (n % 256, n / 256, 1, 1) / 255.
  auto bd = buffer_desc(256 + 1024 * 16);
  GpuResource* cb = nullptr;
  ASSERT_EQ(g.dev->CreateCommittedResource(kHeapUpload, &bd, kStateGenericRead, nullptr, &cb), kGpuOk);
  float* m = nullptr;
  cb->Map(0, nullptr, reinterpret_cast<void**>(&m));
  for (uint32_t n = 0; n < 1024; n++) {
    // 64 floats are the 256 bytes skipped at the start of the buffer.
    float* c = m + 64 + n * 4;
    c[0] = float(n % 256) / 255, c[1] = float(n / 256) / 255, c[2] = c[3] = 1;
  }
  cb->Unmap(0, nullptr);
  // The first constant, one in the middle and the last. 517 gives 517 % 256 = 5 and 517 / 256 = 2,
  // so the pixel reads (5, 2, 255, 255); 1023 gives (255, 3, 255, 255). A range cut short would
  // lose the later ones.
  const uint32_t picks[] = {0, 517, 1023};
  std::vector<std::unique_ptr<Target>> targets;
  GpuCommandList* l = g.begin();
  for (uint32_t k = 0; k < 3; k++) {
    targets.push_back(std::make_unique<Target>(g.dev, g.rtv_heap, 4, 4, k));
    targets.back()->clear_and_bind(l);
    l->SetGraphicsRootSignature(root);
    l->SetGraphicsRootConstantBufferView(0, cb->GetGPUVirtualAddress() + 256);
    l->SetGraphicsRoot32BitConstants(1, 1, &picks[k], 0);
    l->SetPipelineState(pso);
    l->IASetPrimitiveTopology(kTopoTriangleList);
    l->DrawInstanced(3, 1, 0, 0);
    targets.back()->copy_out(l);
  }
  g.finish();
  for (uint32_t k = 0; k < 3; k++)
    EXPECT_EQ(targets[k]->pixel(1, 1), (std::vector<uint8_t>{uint8_t(picks[k] % 256), uint8_t(picks[k] / 256), 255, 255}))
        << "constant " << picks[k];
  EXPECT_EQ(g.errors(), std::vector<std::string>{});
  pso->Release();
  root->Release();
  cb->Release();
}

// What the table-and-constants draws read: two textures of w texels each in the
// shader-resource state, viewed from the view heap's first two slots, and constant
// blocks 256 bytes apart. Making it opens the list with the uploads recorded; each draw
// clears and binds a target of its own and copies it out.
struct TableDraws {
  // Refers to the shared object, whose list stays open between the constructor and the caller's
  // finish(); no other recording may be started in between.
  Gpu& g;
  GpuResource* up = nullptr;
  GpuResource* cb = nullptr;
  GpuResource* tex[2] = {};
  // One for each call of draw(), in the same order, so index i here matches row i of the test's
  // table of draws.
  std::vector<std::unique_ptr<Target>> targets;
  // texels holds two rows of w texels one after the other, and ks holds nk blocks of four floats.
  // A row is copied into 256 bytes, so w may be at most 64.
  TableDraws(Gpu& gpu, uint32_t w, const uint8_t* texels, const float (*ks)[4], uint32_t nk) : g(gpu) {
    // One description serves both buffers: the uploads need two rows and the constants nk blocks,
    // so the larger of the two counts is taken.
    auto bd = buffer_desc(std::max(2u, nk) * 256);
    EXPECT_EQ(g.dev->CreateCommittedResource(kHeapUpload, &bd, kStateGenericRead, nullptr, &up), kGpuOk);
    EXPECT_EQ(g.dev->CreateCommittedResource(kHeapUpload, &bd, kStateGenericRead, nullptr, &cb), kGpuOk);
    uint8_t* m = nullptr;
    up->Map(0, nullptr, reinterpret_cast<void**>(&m));
    for (uint32_t i = 0; i < 2; i++) std::memcpy(m + i * 256, texels + i * w * 4, w * 4);
    up->Unmap(0, nullptr);
    cb->Map(0, nullptr, reinterpret_cast<void**>(&m));
    for (uint32_t i = 0; i < nk; i++) std::memcpy(m + i * 256, ks[i], 16);
    cb->Unmap(0, nullptr);
    auto td = texture_desc(w, 1, kFmtR8G8B8A8Unorm, 0);
    for (uint32_t i = 0; i < 2; i++) {
      EXPECT_EQ(g.dev->CreateCommittedResource(kHeapDefault, &td, kStateCopyDest, nullptr, &tex[i]), kGpuOk);
      // Texture i is viewed from slot i, which is what lets draw() choose a texture by moving the
      // start of a one-view table.
      g.dev->CreateShaderResourceView(tex[i], nullptr, GpuCpuHandle{slot(i)});
    }
    // The list is left open after the uploads. The draws are added to it, and the caller submits
    // it with finish().
    GpuCommandList* l = g.begin();
    for (uint32_t i = 0; i < 2; i++) {
      GpuCopyLocation dst{tex[i], false, 0, {}};
      GpuCopyLocation src{up, true, 0, {i * 256ull, kFmtR8G8B8A8Unorm, w, 1, 1, 256}};
      l->CopyTextureRegion(&dst, 0, 0, 0, &src, nullptr);
      GpuBarrier b{tex[i], kAllSubresources, kStateCopyDest, kStatePixelShaderResource};
      l->ResourceBarrier(1, &b);
    }
  }
  uintptr_t slot(uint32_t i) const {
    return g.srv_heap->GetCPUDescriptorHandleForHeapStart().ptr + i * g.dev->GetDescriptorHandleIncrementSize(kHeapCbvSrvUav);
  }
  // Expects a root signature with the constant buffer at parameter 0 and the table at parameter 1.
  // k picks the 256-byte block and table the heap slot. The state is set anew for each draw, so
  // any reuse of what the previous draw bound is the layer's own doing.
  void draw(GpuRootSignature* root, GpuPipelineState* pso, uint32_t k, uint32_t table) {
    GpuCommandList* l = g.list;
    GpuDescriptorHeap* heaps[1] = {g.srv_heap};
    // The heap has only four render target slots, so from the fifth draw on a slot is written
    // again while the list is open. The earlier clears and draws were already recorded with the
    // view they need.
    targets.push_back(std::make_unique<Target>(g.dev, g.rtv_heap, 4, 4, uint32_t(targets.size()) % 4));
    targets.back()->clear_and_bind(l);
    l->SetGraphicsRootSignature(root);
    l->SetDescriptorHeaps(1, heaps);
    l->SetGraphicsRootConstantBufferView(0, cb->GetGPUVirtualAddress() + k * 256);
    const uint64_t table0 = g.srv_heap->GetGPUDescriptorHandleForHeapStart().ptr;
    l->SetGraphicsRootDescriptorTable(1, GpuGpuHandle{table0 + table * g.dev->GetDescriptorHandleIncrementSize(kHeapCbvSrvUav)});
    l->SetPipelineState(pso);
    l->IASetPrimitiveTopology(kTopoTriangleList);
    l->DrawInstanced(3, 1, 0, 0);
    targets.back()->copy_out(l);
  }
  // Null checks let it clean up after a constructor whose creations failed, as the EXPECT macros
  // there do not stop it.
  ~TableDraws() {
    for (auto* x : tex)
      if (x) x->Release();
    if (up) up->Release();
    if (cb) cb->Release();
  }
};

// Draws of one list that change one root argument at a time, nothing, the pipeline
// (to one that reads no texture) and back: each reads the constants and the texture
// it was given, whatever stayed from the draw before.
TEST(GpuLayer, draws_that_change_one_root_argument_read_what_each_was_given) {
  Gpu& g = Gpu::get();
  g.errors();
  GpuDescriptorRange view{kRangeSrv, 1, 0, 0, 0};
  GpuRootParameter params[2] = {{kRootCbv, 0, nullptr, 0, 0, 0, kVisPixel}, {kRootTable, 1, &view, 0, 0, 0, kVisPixel}};
  GpuRootSignatureDesc rd{2, params, 0, nullptr, 0};
  GpuRootSignature* root = root_from(g, rd);
  ASSERT_TRUE(root);
  // The second pipeline uses the same root signature but reads no texture, so drawing with it
  // leaves the table set but unused.
  GpuPipelineState* psos[2] = {
      cover_pso(g, root,
                "Texture2D t : register(t0);\ncbuffer C : register(b0) { float4 k; };\n"
                "float4 main(float4 pos : SV_Position) : SV_Target { return t.Load(int3(0, 0, 0)) * k; }\n"),
      cover_pso(g, root,
                "cbuffer C : register(b0) { float4 k; };\n"
                "float4 main(float4 pos : SV_Position) : SV_Target { return k; }\n")};
  ASSERT_TRUE(psos[0] && psos[1]);
  const uint8_t texels[2][4] = {{200, 100, 48, 255}, {40, 80, 160, 255}};
  const float ks[3][4] = {{1, 1, 1, 1}, {0.5f, 0.5f, 0.5f, 1}, {0.25f, 1, 0.5f, 1}};
  {
    // Lives in a scope of its own, so its resources are released before the final check for
    // errors.
    TableDraws t(g, 1, &texels[0][0], ks, 3);
    // Each draw's pipeline, constant block and table (slot of its texture).
    const struct {
      uint32_t pso, k, table;
    } draws[] = {{0, 0, 0}, {0, 1, 0}, {0, 1, 1}, {0, 1, 1}, {1, 2, 1}, {0, 2, 1}, {0, 0, 0}};
    // Row by row: first draw, new constants, new table, nothing new, the pipeline without a
    // texture, back to the first pipeline with the constants kept, then both arguments back to the
    // start.
    for (const auto& d : draws) t.draw(root, psos[d.pso], d.k, d.table);
    g.finish();
    for (size_t i = 0; i < t.targets.size(); i++) {
      const auto& d = draws[i];
      const std::vector<uint8_t> got = t.targets[i]->pixel(2, 2);
      for (uint32_t c = 0; c < 4; c++) {
        // A draw without the texture gives 255 * k. For instance the fifth draw has k = (0.25, 1,
        // 0.5, 1) and expects about (64, 255, 128, 255); the sixth multiplies the same k by texel
        // (40, 80, 160, 255) and expects (10, 80, 80, 255).
        const float want = (d.pso == 0 ? texels[d.table][c] : 255.0f) * ks[d.k][c];
        // Products such as 127.5 may round either way, so a difference of 1 is allowed.
        EXPECT_NEAR(got[c], want, 1.0) << "draw " << i << " channel " << c;
      }
    }
  }
  EXPECT_EQ(g.errors(), std::vector<std::string>{});
  for (auto* x : psos) x->Release();
  root->Release();
}

// Pipelines of one binding shape share their sets; each draw still reads its own
// table, constants and (for roots with static samplers) its own root's sampler.
TEST(GpuLayer, pipelines_of_one_binding_shape_read_each_draws_own_arguments) {
  Gpu& g = Gpu::get();
  g.errors();
  GpuDescriptorRange view{kRangeSrv, 1, 0, 0, 0};
  GpuRootParameter params[2] = {{kRootCbv, 0, nullptr, 0, 0, 0, kVisPixel}, {kRootTable, 1, &view, 0, 0, 0, kVisPixel}};
  // Roots 1 and 2 differ only in their static sampler's addressing: at u = 1.25 over
  // two texels, wrapping reads texel 0 and clamping texel 1.
  GpuStaticSampler wrap{kFilterMinMagMipPoint, kAddrWrap, kAddrWrap, kAddrWrap, 0, 1, kCmpNever, 0, 0, 1000, 0, 0,
                        kVisPixel};
  // Copied from the wrapping sampler so that the addressing mode is the only difference between
  // the two roots.
  GpuStaticSampler clamp = wrap;
  clamp.AddressU = clamp.AddressV = clamp.AddressW = kAddrClamp;
  GpuRootSignature* roots[3] = {root_from(g, {2, params, 0, nullptr, 0}), root_from(g, {2, params, 1, &wrap, 0}),
                                root_from(g, {2, params, 1, &clamp, 0})};
  ASSERT_TRUE(roots[0] && roots[1] && roots[2]);
  const char* kLoad =
      "Texture2D t : register(t0);\ncbuffer C : register(b0) { float4 k; };\n"
      "float4 main(float4 pos : SV_Position) : SV_Target { return t.Load(int3(0, 0, 0)) * k; }\n";
  // Binds the same registers as kLoad and differs only in its result, so a draw made with the
  // wrong pipeline shows as a factor of two.
  const char* kHalf =
      "Texture2D t : register(t0);\ncbuffer C : register(b0) { float4 k; };\n"
      "float4 main(float4 pos : SV_Position) : SV_Target { return t.Load(int3(0, 0, 0)) * k * 0.5; }\n";
  const char* kSample =
      "Texture2D t : register(t0);\nSamplerState s : register(s0);\ncbuffer C : register(b0) { float4 k; };\n"
      "float4 main(float4 pos : SV_Position) : SV_Target { return t.Sample(s, float2(1.25, 0.5)) * k; }\n";
  // 0, 1: one shape over root 0; 2, 3: the same shader over the wrapping and clamping roots.
  GpuPipelineState* psos[4] = {cover_pso(g, roots[0], kLoad), cover_pso(g, roots[0], kHalf),
                               cover_pso(g, roots[1], kSample), cover_pso(g, roots[2], kSample)};
  ASSERT_TRUE(psos[0] && psos[1] && psos[2] && psos[3]);
  // Maps a pipeline to the root it was created with, because the list must have that same root set
  // when it draws.
  const uint32_t pso_root[4] = {0, 0, 1, 2};
  const uint8_t texels[2][2][4] = {{{200, 100, 48, 255}, {10, 20, 30, 255}}, {{40, 80, 160, 255}, {250, 240, 230, 255}}};
  const float ks[2][4] = {{1, 1, 1, 1}, {0.5f, 1, 0.25f, 1}};
  {
    TableDraws t(g, 2, &texels[0][0][0], ks, 2);
    // Each draw's pipeline, constant block and table: pipelines switch under the same
    // and under changed arguments, and a table comes back after another pipeline used it.
    const struct {
      uint32_t pso, k, table;
    } draws[] = {{0, 0, 0}, {1, 0, 0}, {0, 0, 0}, {1, 1, 1}, {0, 1, 1}, {1, 0, 0},
                 {2, 0, 0}, {3, 0, 0}, {2, 1, 1}, {3, 1, 1}, {0, 0, 1}, {3, 0, 0}};
    for (const auto& d : draws) t.draw(roots[pso_root[d.pso]], psos[d.pso], d.k, d.table);
    g.finish();
    for (size_t i = 0; i < t.targets.size(); i++) {
      const auto& d = draws[i];
      const std::vector<uint8_t> got = t.targets[i]->pixel(2, 2);
      // Only pipeline 3 clamps and so reads the second texel; the others load texel 0 or wrap
      // round to it.
      const uint32_t texel = d.pso == 3 ? 1 : 0;
      for (uint32_t c = 0; c < 4; c++) {
        // The fourth row, for example, uses pipeline 1, block 1 and table 1: (40, 80, 160, 255) *
        // (0.5, 1, 0.25, 1) * 0.5 = (10, 40, 20, 127.5). Alpha is halved as well, since the shader
        // scales the whole vector.
        const float want = texels[d.table][texel][c] * ks[d.k][c] * (d.pso == 1 ? 0.5f : 1.0f);
        EXPECT_NEAR(got[c], want, 1.0) << "draw " << i << " channel " << c;
      }
    }
  }
  EXPECT_EQ(g.errors(), std::vector<std::string>{});
  for (auto* x : psos) x->Release();
  for (auto* x : roots) x->Release();
}

// Has to stay the last test of the suite: it leaves the shared device in the removed state, and a
// test run after it would get that same device from Gpu::get().
TEST(GpuLayer, an_injected_failure_fails_the_next_close_once_and_breadcrumbs_name_the_list) {
  Gpu& g = Gpu::get();
  // The names are set before the list is recorded and submitted, so the breadcrumbs can carry
  // them.
  g.list->SetName("crumbs");
  g.queue->SetName("q");
  GpuCommandList* l = g.begin();
  Target t(g.dev, g.rtv_heap, 8, 8, 1);
  t.clear_and_bind(l);
  t.copy_out(l);
  g.finish();
  std::vector<GpuBreadcrumbNode> nodes;
  ASSERT_EQ(g.dev->GetAutoBreadcrumbs(&nodes), kGpuOk);
  ASSERT_FALSE(nodes.empty());
  // The list submitted last is the last node; earlier ones may still be in front of it.
  const GpuBreadcrumbNode& n = nodes.back();
  EXPECT_EQ(n.list_name, "crumbs");
  EXPECT_EQ(n.queue_name, "q");
  EXPECT_EQ(n.ops, std::vector<uint32_t>({12, 15, 8, 15}));  // clear, barrier, copy, barrier
  // Equal to the number of operations, which means that the list ran to its end.
  EXPECT_EQ(n.last_completed, 4u);
  uint64_t va = 0;
  // No page fault has happened, so there is no address to give and the call must fail.
  EXPECT_TRUE(gpu_failed(g.dev->GetPageFaultAddress(&va)));
  // The failure, last: the device counts as hung afterwards.
  gpu_test_fail_next(g.dev);
  // The injected failure does not touch the resets: begin() still expects both to succeed, and it
  // is Close that answers with the removal.
  g.begin();
  EXPECT_EQ(g.list->Close(), kGpuDeviceRemoved);
  EXPECT_EQ(g.dev->GetDeviceRemovedReason(), kGpuDeviceHung);
}

}  // namespace
