// The fixed-size table that every kernel-object family keeps its objects in:
// id = index + 1, lowest free index first, one lock for the table. Objects are
// shared so that a waiter keeps its object alive across a destroy.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>

template <typename T, uint32_t N>
struct lv2_object_table {
  static constexpr uint32_t capacity = N;
  std::mutex lock;
  std::shared_ptr<T> slots[N];

  // Takes the lowest free slot; answers its id, or 0 when the table is full. Lock held.
  uint32_t insert_locked(std::shared_ptr<T> obj) {
    for (uint32_t i = 0; i < N; i++)
      if (!slots[i]) {
        slots[i] = std::move(obj);
        return i + 1;
      }
    return 0;
  }
  // The object of an id, or null for 0, out of range or free. Lock held.
  std::shared_ptr<T> get_locked(uint32_t id) { return id >= 1 && id <= N ? slots[id - 1] : nullptr; }
  std::shared_ptr<T> remove_locked(uint32_t id) {
    if (id < 1 || id > N) return nullptr;
    return std::move(slots[id - 1]);
  }
  void clear() {
    std::lock_guard<std::mutex> g(lock);
    for (auto& s : slots) s.reset();
  }
};
