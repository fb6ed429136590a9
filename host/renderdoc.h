// RenderDoc's in-application API, loaded from a library named at run time. Only the
// entries the renderer calls are given types; the others keep their places.
#pragma once
#include <cstdint>

struct host_renderdoc_api_1_6_0 {
  void (*GetAPIVersion)(int* major, int* minor, int* patch);
  void* SetCaptureOptionU32;
  void* SetCaptureOptionF32;
  void* GetCaptureOptionU32;
  void* GetCaptureOptionF32;
  void* SetFocusToggleKeys;
  void* SetCaptureKeys;
  void* GetOverlayBits;
  void* MaskOverlayBits;
  void* RemoveHooks;
  void* UnloadCrashHandler;
  void (*SetCaptureFilePathTemplate)(const char* path_template);
  void* GetCaptureFilePathTemplate;
  void* GetNumCaptures;
  void* GetCapture;
  void* TriggerCapture;
  void* IsTargetControlConnected;
  void* LaunchReplayUI;
  void* SetActiveWindow;
  void (*StartFrameCapture)(void* device, void* window);
  void* IsFrameCapturing;
  uint32_t (*EndFrameCapture)(void* device, void* window);
};
constexpr int host_renderdoc_version_1_6_0 = 10600;

// Loads the library at path and asks its RENDERDOC_GetAPI for version; null on any failure.
host_renderdoc_api_1_6_0* host_renderdoc_load(const char* path, int version);
