// The fixed-size table that every kernel-object family keeps its objects in:
// id = index + First (1 unless a family numbers from elsewhere), lowest free index first, one lock for the table. Objects are
// shared so that a waiter keeps its object alive across a destroy.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>

template <typename T, uint32_t N, uint32_t First = 1>
struct lv2_object_table {
  static constexpr uint32_t capacity = N;
  static constexpr uint32_t first = First;
  std::mutex lock;
  std::shared_ptr<T> slots[N];

  // Takes the lowest free slot; answers its id, or 0 when the table is full. Lock held.
  uint32_t insert_locked(std::shared_ptr<T> obj) {
    for (uint32_t i = 0; i < N; i++)
      if (!slots[i]) {
        slots[i] = std::move(obj);
        return i + First;
      }
    return 0;
  }
  // The object of an id, or null for 0, out of range or free. Lock held.
  std::shared_ptr<T> get_locked(uint32_t id) { return id >= First && id - First < N ? slots[id - First] : nullptr; }
  std::shared_ptr<T> get(uint32_t id) {
    std::lock_guard<std::mutex> g(lock);
    return get_locked(id);
  }
  std::shared_ptr<T> remove_locked(uint32_t id) {
    if (id < First || id - First >= N) return nullptr;
    return std::move(slots[id - First]);
  }
  void clear() {
    std::lock_guard<std::mutex> g(lock);
    for (auto& s : slots) s.reset();
  }
};
