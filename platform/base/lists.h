#pragma once
// Lists with a timed lock. Each operation takes the list's re-entrant gate with the default
// time-out (1000 ms) and reports a lock not had in time by its result; callers that need
// several operations to be atomic take lock() themselves (the gate is re-entrant).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "platform/base/gate.h"

namespace velmo::base {

inline constexpr uint32_t defaultListLockTimeout = 1000;

template <class T>
class LockedList {
public:
  LockedList() = default;
  LockedList(const LockedList&) = delete;
  LockedList& operator=(const LockedList&) = delete;

  bool lock(uint32_t timeoutMs = defaultListLockTimeout) { return gate_.enter(timeoutMs); }
  void unlock() { gate_.leave(); }
  // Scoped lock: check it before touching items().
  GateHold hold(uint32_t timeoutMs = defaultListLockTimeout) { return GateHold(gate_, timeoutMs); }

  // Direct access; only while the caller holds the lock.
  std::vector<T>& items() { return items_; }

  // Index of the new item, or empty when the lock was not had in time.
  std::optional<size_t> add(T item, uint32_t timeoutMs = defaultListLockTimeout) {
    GateHold h(gate_, timeoutMs);
    if (!h) return std::nullopt;
    items_.push_back(std::move(item));
    return items_.size() - 1;
  }
  bool insert(size_t index, T item, uint32_t timeoutMs = defaultListLockTimeout) {
    GateHold h(gate_, timeoutMs);
    if (!h) return false;
    items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(std::min(index, items_.size())), std::move(item));
    return true;
  }
  // Removes and hands back the item at index; empty when out of range or not locked.
  std::optional<T> removeAt(size_t index, uint32_t timeoutMs = defaultListLockTimeout) {
    GateHold h(gate_, timeoutMs);
    if (!h || index >= items_.size()) return std::nullopt;
    T item = std::move(items_[index]);
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(index));
    return item;
  }
  // Removes the first item equal to value; true when one was removed.
  bool remove(const T& value, uint32_t timeoutMs = defaultListLockTimeout) {
    GateHold h(gate_, timeoutMs);
    if (!h) return false;
    auto it = std::find(items_.begin(), items_.end(), value);
    if (it == items_.end()) return false;
    items_.erase(it);
    return true;
  }
  std::optional<size_t> indexOf(const T& value, uint32_t timeoutMs = defaultListLockTimeout) {
    GateHold h(gate_, timeoutMs);
    if (!h) return std::nullopt;
    auto it = std::find(items_.begin(), items_.end(), value);
    if (it == items_.end()) return std::nullopt;
    return static_cast<size_t>(it - items_.begin());
  }
  // A copy of the item at index.
  std::optional<T> get(size_t index, uint32_t timeoutMs = defaultListLockTimeout) {
    GateHold h(gate_, timeoutMs);
    if (!h || index >= items_.size()) return std::nullopt;
    return items_[index];
  }
  // Number of items; 0 also when the lock was not had in time.
  size_t count(uint32_t timeoutMs = defaultListLockTimeout) {
    GateHold h(gate_, timeoutMs);
    return h ? items_.size() : 0;
  }
  bool clear(uint32_t timeoutMs = defaultListLockTimeout) {
    GateHold h(gate_, timeoutMs);
    if (!h) return false;
    items_.clear();
    return true;
  }

private:
  Gate gate_;
  std::vector<T> items_;
};

}  // namespace velmo::base
