#pragma once

// A shared object that every event loop reads on every call (the server, a logger) is shared
// through one count, and each copy of a pointer to it changes that count: copies made on several
// loops at once pull the count's cache line from core to core, call after call. A pointer
// counted apart shares the object through a count of its own instead, held by one reference to
// the shared count: copies of it change only that count, which stays with the loop that made it.
// The object lives as long as any copy of either pointer.

#include <memory>
#include <utility>

namespace halvex::base {

template <class T>
std::shared_ptr<T> counted_apart(std::shared_ptr<T> shared) {
  if (!shared) return shared;
  T* const raw = shared.get();
  auto holder = std::make_shared<std::shared_ptr<T>>(std::move(shared));
  return std::shared_ptr<T>(std::move(holder), raw);
}

}  // namespace halvex::base
