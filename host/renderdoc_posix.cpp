// RenderDoc's library through dlopen; the library stays loaded for the process.
#include "host/renderdoc.h"

#include <dlfcn.h>

host_renderdoc_api_1_6_0* host_renderdoc_load(const char* path, int version) {
  if (!path || !*path) return nullptr;
  // RTLD_NOW makes unresolved functions fail here rather than at a later call, and RTLD_LOCAL
  // keeps the library's symbols to itself.
  void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!lib) return nullptr;
  using get_api_fn = int (*)(int version, void** out);
  auto get = reinterpret_cast<get_api_fn>(dlsym(lib, "RENDERDOC_GetAPI"));
  void* api = nullptr;
  // Success takes both an answer of 1 and a table.
  if (!get || get(version, &api) != 1 || !api) {
    dlclose(lib);
    return nullptr;
  }
  return static_cast<host_renderdoc_api_1_6_0*>(api);
}
