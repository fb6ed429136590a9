// A stand-in for RenderDoc's library: RENDERDOC_GetAPI hands out version 1.6.0's
// table, whose calls print what they were given.
#include <cstdio>

#include "host/renderdoc.h"

namespace {
void version(int* major, int* minor, int* patch) {
  *major = 1;
  *minor = 6;
  *patch = 0;
}
void set_template(const char* t) { std::printf("[rdoc-standin] template %s\n", t); }
void start_capture(void*, void*) { std::printf("[rdoc-standin] start\n"); }
uint32_t end_capture(void*, void*) {
  std::printf("[rdoc-standin] end\n");
  return 1;
}
host_renderdoc_api_1_6_0 g_api = [] {
  host_renderdoc_api_1_6_0 a{};
  a.GetAPIVersion = version;
  a.SetCaptureFilePathTemplate = set_template;
  a.StartFrameCapture = start_capture;
  a.EndFrameCapture = end_capture;
  return a;
}();
}  // namespace

extern "C" __attribute__((visibility("default"))) int RENDERDOC_GetAPI(int v, void** out) {
  if (v != host_renderdoc_version_1_6_0 || !out) return 0;
  *out = &g_api;
  return 1;
}
