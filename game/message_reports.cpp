// Reports on the title's own terminal messages: its pool allocator's complaints
// and, under MUNE_PSSGTRACE, the scene-graph library's start-up lines.
#include <cstdio>
#include <cstring>

#include "core/env.h"
#include "core/report.h"
#include "core/syscall.h"
#include "diag/diag.h"
#include "game/game_services.h"
#include "host/backtrace.h"

namespace {

// Picks the title's terminal messages by case-sensitive substrings and prints where they came
// from, by guest call chain or host backtrace.
bool contains(const char* hay, const char* needle) { return std::strstr(hay, needle) != nullptr; }

void title_messages(const char* text, uint32_t len) {
  // strstr ignores len, so text has to end in a zero; len only shuts out long messages.
  if (len < 256 && (contains(text, "belong to pool") || contains(text, "Bad signature") || contains(text, "sentinel") ||
                    contains(text, "double-deallocate") || contains(text, "out of memory on request"))) {
    static report_cap cap{3};
    if (cap.take()) {
      std::fprintf(stderr, "[POOLTRACE] %s\n", text);
      guest_chain_dump("pool-corrupt");
    }
  }
  // The cut words match either case of the first letter: "rror" finds Error and error, "ail" finds
  // Fail and fail.
  if (len <= 255 && env_set("MUNE_PSSGTRACE") &&
      (contains(text, "PSSG") || contains(text, "Init") || contains(text, "App") || contains(text, "rror") ||
       contains(text, "ail"))) {
    char where[256];
    host_backtrace_offsets(where, sizeof where);
    std::fprintf(stderr, "[pssg-bt] %s (from%s)\n", text, where);
  }
}

}  // namespace

// Replaces any handler the hook held before.
void message_reports_install() { g_tty_text_hook = title_messages; }
