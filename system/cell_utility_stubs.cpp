// Utility libraries a port of this game never needs for real: they keep their flags,
// answer queries with nothing and refuse what they cannot do, so the game takes its
// paths for a missing service. Guest callbacks go through the sysutil FIFO.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "core/guest_mem.h"
#include "core/hle.h"
#include "system/cell_sysutil.h"

namespace {
// Game recording: N, A, P and the recording flag.
constexpr uint64_t kRecN = 0x80610701, kRecA = 0x80610702, kRecP = 0x80610703;
std::atomic<bool> g_rec_init{false}, g_recording{false};

uint64_t rec_query(uint64_t ea) {
  if (!g_rec_init) return kRecN;
  if (ea == 0 || !guest_range_ok(ea, 4)) return kRecP;
  guest_write32(uint32_t(ea), 0);
  return 0;
}
uint64_t rec_set(bool on) {
  if (!g_rec_init) return kRecN;
  g_recording = on;
  return 0;
}

// Voice chat: the remembered callback and its userdata.
std::mutex g_avc_lock;
uint32_t g_avc_cb = 0, g_avc_arg = 0;
uint64_t avc_post(uint32_t event) {
  uint32_t cb, arg;
  {
    std::lock_guard<std::mutex> l(g_avc_lock);
    cb = g_avc_cb;
    arg = g_avc_arg;
  }
  if (cb) {
    uint64_t args[8] = {event, 0, arg, 0, 0, 0, 0, 0};
    cellSysutilQueueGuestCallbackArgs(cb, args);
  }
  return 0;
}
}  // namespace

uint64_t cellGameRecordingInit(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  std::printf("[cellGameRecording] Init()\n");
  if (g_rec_init.exchange(true)) return kRecA;
  g_recording = false;
  return 0;
}
TW_HLE_MAIN(cellGameRecordingInit, cellGameRecordingInit);

uint64_t cellGameRecordingEnd(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  std::printf("[cellGameRecording] End()\n");
  g_rec_init = false;
  g_recording = false;
  return 0;
}
TW_HLE_MAIN(cellGameRecordingEnd, cellGameRecordingEnd);

uint64_t cellGameRecordingStart(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  std::printf("[cellGameRecording] Start()\n");
  return rec_set(true);
}
TW_HLE_MAIN(cellGameRecordingStart, cellGameRecordingStart);

uint64_t cellGameRecordingStop(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  std::printf("[cellGameRecording] Stop()\n");
  return rec_set(false);
}
TW_HLE_MAIN(cellGameRecordingStop, cellGameRecordingStop);

uint64_t cellGameRecordingPause(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  return rec_set(false);
}
TW_HLE_MAIN(cellGameRecordingPause, cellGameRecordingPause);

uint64_t cellGameRecordingResume(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  return rec_set(true);
}
TW_HLE_MAIN(cellGameRecordingResume, cellGameRecordingResume);

uint64_t cellGameRecordingIsRecording(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                      uint64_t) {
  if (!g_rec_init) return kRecN;
  return g_recording ? 1 : 0;
}
TW_HLE_MAIN(cellGameRecordingIsRecording, cellGameRecordingIsRecording);

uint64_t cellGameRecordingGetDuration(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                      uint64_t) {
  return rec_query(r3);
}
TW_HLE_MAIN(cellGameRecordingGetDuration, cellGameRecordingGetDuration);

uint64_t cellSysutilAvc2InitParam(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  return 0;
}
TW_HLE_MAIN(cellSysutilAvc2InitParam, cellSysutilAvc2InitParam);

uint64_t cellSysutilAvc2LoadAsync(uint64_t, uint64_t, uint64_t r5, uint64_t r6, uint64_t, uint64_t, uint64_t,
                                  uint64_t) {
  {
    std::lock_guard<std::mutex> l(g_avc_lock);
    g_avc_cb = uint32_t(r5);
    g_avc_arg = uint32_t(r6);
  }
  std::printf("[cellSysutilAvc2] LoadAsync: voice chat up, silent\n");
  return avc_post(1);
}
TW_HLE_MAIN(cellSysutilAvc2LoadAsync, cellSysutilAvc2LoadAsync);

uint64_t cellSysutilAvc2UnloadAsync(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                    uint64_t) {
  return avc_post(3);
}
TW_HLE_MAIN(cellSysutilAvc2UnloadAsync, cellSysutilAvc2UnloadAsync);

uint64_t cellSysutilAvc2JoinChatRequest(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                        uint64_t) {
  return avc_post(5);
}
TW_HLE_MAIN(cellSysutilAvc2JoinChatRequest, cellSysutilAvc2JoinChatRequest);

uint64_t cellSysutilAvc2LeaveChatRequest(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                         uint64_t) {
  return avc_post(7);
}
TW_HLE_MAIN(cellSysutilAvc2LeaveChatRequest, cellSysutilAvc2LeaveChatRequest);

uint64_t cellSysutilAvc2StartStreaming(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                       uint64_t) {
  return 0;
}
TW_HLE_MAIN(cellSysutilAvc2StartStreaming, cellSysutilAvc2StartStreaming);

uint64_t cellSysutilAvc2StopStreaming(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                      uint64_t) {
  return 0;
}
TW_HLE_MAIN(cellSysutilAvc2StopStreaming, cellSysutilAvc2StopStreaming);

uint64_t cellSysutilAvc2EnableVoiceDetection(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                             uint64_t) {
  return 0;
}
TW_HLE_MAIN(cellSysutilAvc2EnableVoiceDetection, cellSysutilAvc2EnableVoiceDetection);

uint64_t cellSysutilAvc2IsMicAttached(uint64_t, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                      uint64_t) {
  if (r4 && guest_range_ok(r4, 1)) guest_write8(uint32_t(r4), 0);
  return 0;
}
TW_HLE_MAIN(cellSysutilAvc2IsMicAttached, cellSysutilAvc2IsMicAttached);
