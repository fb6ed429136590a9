/*
 * Answers environment switches from a mutex-guarded map that asks getenv once per name and
 * remembers absence too. The number readers parse those cached strings or return the caller's
 * default. Flags and computed values keep their own result on top and join a linked list when
 * first read, which is how env_cache_reset reaches them. Reset releases each of the three locks
 * before taking the next.
 */
#include "core/env.h"

#include "host/console.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

namespace {
struct entry {
  bool present;
  std::string value;
};
std::mutex g_lock;
std::unordered_map<std::string, entry>& cache() {
  static auto* m = new std::unordered_map<std::string, entry>();
  return *m;
}
// Flags read at least once since the start (a flag is listed once and never unlisted).
std::mutex g_flags_lock;
const env_cached_flag* g_flags_read = nullptr;

// The reference outlives the lock because unordered_map does not move its elements on a rehash.
// It, and a pointer env_str took from it, dies when env_cache_reset clears the map.
const entry& lookup(const char* name) {
  std::lock_guard<std::mutex> g(g_lock);
  auto& m = cache();
  auto it = m.find(name);
  if (it != m.end()) return it->second;
  const char* v = std::getenv(name);
  auto& e = m[name];
  e.present = v != nullptr;
  if (v) e.value = v;
  return e;
}

bool parse_u64(const char* s, int base, uint64_t* out) {
  if (!s || !*s) return false;
  char* end = nullptr;
  // strtoull reports overflow through errno, so a stale value must be cleared first. Text after
  // the digits is accepted: in base 10, 12k reads as 12.
  errno = 0;
  unsigned long long v = std::strtoull(s, &end, base);
  if (errno || end == s) return false;
  *out = v;
  return true;
}
}  // namespace

const char* env_str(const char* name) {
  const entry& e = lookup(name);
  return e.present ? e.value.c_str() : nullptr;
}
const char* env_now(const char* name) { return std::getenv(name); }
bool env_set(const char* name) { return lookup(name).present; }
bool env_nonempty(const char* name) {
  const entry& e = lookup(name);
  return e.present && !e.value.empty();
}
bool env_begins(const char* name, char c) {
  const entry& e = lookup(name);
  return e.present && !e.value.empty() && e.value[0] == c;
}
bool env_on_unless_0(const char* name) { return !env_begins(name, '0'); }

uint64_t env_u64(const char* name, uint64_t def) {
  const char* s = env_str(name);
  uint64_t v;
  // 0x1F gives 31; a bare 0x leaves an empty string, which parse_u64 rejects, so def is returned.
  if (s && (s[0] == '0') && (s[1] == 'x' || s[1] == 'X')) return parse_u64(s + 2, 16, &v) ? v : def;
  return parse_u64(s, 10, &v) ? v : def;
}

uint64_t env_decimal(const char* name, uint64_t def) {
  uint64_t v;
  return parse_u64(env_str(name), 10, &v) ? v : def;
}

uint64_t env_c_number(const char* name, uint64_t def) {
  uint64_t v;
  return parse_u64(env_str(name), 0, &v) ? v : def;
}

uint64_t env_hex(const char* name, uint64_t def) {
  const char* s = env_str(name);
  uint64_t v;
  if (s && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s += 2;
  return parse_u64(s, 16, &v) ? v : def;
}

namespace {
std::recursive_mutex g_fill_lock;  // a fill may read another cached value
const env_cache_entry* g_values_filled = nullptr;
}  // namespace
void env_fill_lock() { g_fill_lock.lock(); }
void env_fill_unlock() { g_fill_lock.unlock(); }
void env_cache_list(const env_cache_entry* e) {
  // A refill after a reset comes here again; linking the entry a second time would turn the list
  // into a cycle.
  if (e->listed) return;
  e->listed = true;
  e->next_filled = g_values_filled;
  g_values_filled = e;
}

void env_cache_reset() {
  {
    // The strings go first, so that a flag or value refilled after its own reset reads the new
    // environment, not the old text.
    std::lock_guard<std::mutex> g(g_lock);
    cache().clear();
  }
  {
    std::lock_guard<std::mutex> g(g_flags_lock);
    for (const env_cached_flag* f = g_flags_read; f; f = f->next_read) __atomic_store_n(&f->state, -1, __ATOMIC_RELAXED);
  }
  std::lock_guard<std::recursive_mutex> g(g_fill_lock);
  for (const env_cache_entry* e = g_values_filled; e; e = e->next_filled)
    __atomic_store_n(&e->filled, 0u, __ATOMIC_RELEASE);
}

bool env_cached_flag::read() const {
  bool on = mode == 0 ? env_set(name) : mode == 1 ? env_begins(name, '1') : env_on_unless_0(name);
  std::lock_guard<std::mutex> g(g_flags_lock);
  if (!listed) {
    listed = true;
    next_read = g_flags_read;
    g_flags_read = this;
  }
  __atomic_store_n(&state, on ? 1 : 0, __ATOMIC_RELAXED);
  return on;
}

bool env_ps3_verbose() {
  static const env_cached<bool> on{[] {
    // Set but empty means off; the terminal test applies only when the variable is unset.
    if (env_set("PS3_VERBOSE")) return env_nonempty("PS3_VERBOSE") && !env_begins("PS3_VERBOSE", '0');
    return !host_stderr_is_terminal();
  }};
  return on.get();
}
