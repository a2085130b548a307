#pragma once

// A map with a fixed capacity for entries that clients create: once full, a new key pushes out
// the entry used least recently, so the map never grows past its capacity and nobody is ever
// refused. Inserting a key and touching it count as use; plain lookups do not, so that readers
// under a shared lock change nothing.

#include <cstddef>
#include <list>
#include <stdexcept>
#include <unordered_map>
#include <utility>

namespace halvex::base {

template <class Key, class Value>
class LruMap {
 public:
  using Entry = std::pair<const Key, Value>;
  using const_iterator = typename std::list<Entry>::const_iterator;

  // A capacity of 0 is taken as 1: the newest entry always stays.
  explicit LruMap(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  // The index points into the list: a copy would point into the original, a move keeps it valid.
  LruMap(const LruMap&) = delete;
  LruMap& operator=(const LruMap&) = delete;
  LruMap(LruMap&&) noexcept = default;
  LruMap& operator=(LruMap&&) noexcept = default;

  std::size_t capacity() const { return capacity_; }
  std::size_t size() const { return index_.size(); }
  bool empty() const { return index_.empty(); }

  // The entries, most recently used first.
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

  // The value under `key`, or nullptr; the entry's place in the order stays as it is.
  const Value* find(const Key& key) const {
    const auto found = index_.find(key);
    return found == index_.end() ? nullptr : &found->second->second;
  }
  // As find, and the entry becomes the most recently used.
  Value* touch(const Key& key) {
    const auto found = index_.find(key);
    if (found == index_.end()) return nullptr;
    entries_.splice(entries_.begin(), entries_, found->second);
    return &found->second->second;
  }
  const Value& at(const Key& key) const {
    const Value* value = find(key);
    if (value == nullptr) throw std::out_of_range("LruMap::at: no such key");
    return *value;
  }

  // The entry used least recently, or nullptr when the map is empty.
  const Entry* oldest() const { return entries_.empty() ? nullptr : &entries_.back(); }
  // Removes the entry used least recently (nothing when the map is empty).
  void pop_oldest() {
    if (entries_.empty()) return;
    index_.erase(entries_.back().first);
    entries_.pop_back();
  }
  // Removes the entry under `key`, if any.
  void erase(const Key& key) {
    const auto found = index_.find(key);
    if (found == index_.end()) return;
    entries_.erase(found->second);
    index_.erase(found);
  }

  // Stores `value` under `key`, replacing an entry with the same key, as the most recently used
  // entry; at capacity the least recently used entry goes first.
  Value& insert_or_assign(const Key& key, Value value) {
    if (Value* existing = touch(key)) {
      *existing = std::move(value);
      return *existing;
    }
    if (index_.size() >= capacity_) {
      index_.erase(entries_.back().first);
      entries_.pop_back();
    }
    entries_.emplace_front(key, std::move(value));
    index_.emplace(key, entries_.begin());
    return entries_.front().second;
  }

 private:
  std::size_t capacity_;
  // Most recently used first.
  std::list<Entry> entries_;
  std::unordered_map<Key, typename std::list<Entry>::iterator> index_;
};

}  // namespace halvex::base
