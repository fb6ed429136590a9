/*
 * Writes HLSL text to a scratch file, runs the command-line SPIR-V tools on it and turns their
 * exit status into a yes or no. Scratch names combine the process id with a counter, so neither
 * parallel processes nor repeated calls collide. Both scratch files are removed before returning.
 */
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "tests/gcm/shader_asm.h"
#include "tests/support/guest_fixture.h"

std::string scratch_path(const char* name) {
  static std::atomic<int> seq{0};
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir && *dir ? dir : "/tmp") + "/tw_gcm_" + std::to_string(getpid()) + "_" +
         std::to_string(seq++) + "_" + name;
}

bool hlsl_compiles(const std::string& text, const char* stage, std::string* log, const char* define,
                   std::string* disassembly) {
  std::string src = scratch_path(std::string(stage).append(".hlsl").c_str());
  std::string spv = src + ".spv";
  {
    // The enclosing block closes the stream, flushing the text before the compiler opens the file.
    std::ofstream f(src);
    f << text;
  }
  // The && runs the validator only after a successful compile, so a zero status covers both steps.
  std::string cmd = "glslangValidator -D -V -S " + std::string(stage) +
                    " -e main --hlsl-iomap --auto-map-locations " + (define ? std::string("-D") + define + " " : "") +
                    "-o " + tw_sh_quote(spv) + " " + tw_sh_quote(src) + " && spirv-val " + tw_sh_quote(spv);
  std::string out;
  int rc = tw_test_run(cmd, &out);
  // On failure the caller's disassembly string is left as it was.
  if (rc == 0 && disassembly) tw_test_run("spirv-dis " + tw_sh_quote(spv), disassembly);
  if (log) *log = out;
  std::remove(src.c_str());
  std::remove(spv.c_str());
  return rc == 0;
}
