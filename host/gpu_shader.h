// The HLSL compiler of the GPU layer (D3DCompile's shape, over glslang) and the
// container its bytecode comes in: a DXBC header (XXH3-128 checksum of bytes 20 on,
// version, size, chunks) around the SPIR-V, its reflection and the compiler stamp.
// Pipeline creation reads the container back and checks it before the driver sees it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/gpu.h"

// Registers: one descriptor set per class, binding = register.
enum GpuRegisterClass : uint32_t { kRegB = 0, kRegT = 1, kRegS = 2, kRegU = 3 };

struct GpuShaderReflection {
  uint32_t stage = 0;  // 0 vertex, 1 pixel, 2 compute
  struct Resource {
    uint32_t reg_class, reg, count;  // count: registers of an array, 1 for one
    // A constant buffer's bytes as the shader declares them (whole 16-byte registers),
    // read from the code when the container is read; 0 when not known.
    uint32_t bytes = 0;
  };
  struct Input {
    std::string semantic;  // upper case, index split off
    uint32_t index, location;
  };
  std::vector<Resource> resources;
  std::vector<Input> inputs;  // vertex inputs (vertex stage only)
};

// Compiles text (length bytes) for profile "vs_N_M", "ps_N_M" or "cs_N_M". On success *code is
// the container; on failure *errors (when asked) holds the message text.
GpuResult gpu_compile_hlsl(const char* text, size_t length, const char* source_name, const char* entry,
                           const char* profile, uint32_t flags1, uint32_t flags2, GpuBlob** code, GpuBlob** errors);

// Reads a container: checks magic, size, checksum, chunks and the SPIR-V (SPIRV-Tools);
// on failure answers the reason in *why.
bool gpu_container_read(const void* bytes, size_t size, std::vector<uint32_t>* spirv, GpuShaderReflection* refl,
                        std::string* why);
// A container that reads back and carries this compiler's stamp (caches of bytecode
// from earlier runs accept only these).
bool gpu_container_current(const void* bytes, size_t size);
// The same checks without the SPIR-V validation (structure, checksum, this build's
// stamp): for containers this build wrote, such as a shader cache's.
bool gpu_container_check(const void* bytes, size_t size, std::string* why);
// Writes a container around SPIR-V and reflection (the compiler's last step; tests
// use it to build damaged ones).
std::vector<uint8_t> gpu_container_write(const std::vector<uint32_t>& spirv, const GpuShaderReflection& refl);

// The compiler build's stamp (glslang version and the options the layer compiles with).
const char* gpu_compiler_stamp();

// The varying location of a semantic: COLOR0 0, COLOR1 1, FOG 2, TEXCOORDn 3+n, ATTRn n;
// -1 for others.
int gpu_semantic_location(const std::string& name, uint32_t index);
