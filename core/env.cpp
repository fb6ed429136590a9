#include "core/env.h"

#include <atomic>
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
std::atomic<unsigned> g_generation{0};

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
  if (s && (s[0] == '0') && (s[1] == 'x' || s[1] == 'X')) return parse_u64(s + 2, 16, &v) ? v : def;
  return parse_u64(s, 10, &v) ? v : def;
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

void env_cache_reset() {
  std::lock_guard<std::mutex> g(g_lock);
  cache().clear();
  g_generation.fetch_add(1);
}

bool env_cached_flag::get() const {
  int s = __atomic_load_n(&state, __ATOMIC_RELAXED);
  if (s < 0) {
    bool on = mode == 0 ? env_set(name) : mode == 1 ? env_begins(name, '1') : env_on_unless_0(name);
    s = on ? 1 : 0;
    __atomic_store_n(&state, s, __ATOMIC_RELAXED);
  }
  return s == 1;
}
