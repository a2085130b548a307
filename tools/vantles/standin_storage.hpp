#pragma once

// The methods halvex calls on its storage vantle (corlath): records kept in memory, addressed by
// a family id and a key, so that gates of one family can find each other's model caches.

#include "standin_security.hpp"

#include <boost/json/value.hpp>

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace halvex::standin {

class StorageVantle {
 public:
  // The methods served, in the order listings show them.
  static constexpr std::string_view kMethods[] = {
      "storage.store",
      "storage.exists",
      "storage.retrieve",
      "storage.list",
  };
  // Records kept at most, over all families; a store of a new key beyond this is refused
  // (replacing a record's value is always allowed). Each value came in one request line, so it
  // is bounded by the line limit already.
  static constexpr std::size_t kMaxRecords = 65536;
  static constexpr std::int64_t kStorageFull = -32000;

  // The answer to one of kMethods, or none when `method` is not one of them.
  std::optional<Answer> call(std::string_view method, const boost::json::value* params);

 private:
  // Keyed by (family id, key): the keys of one family lie together, in byte order.
  using RecordKey = std::pair<std::string, std::string>;

  Answer store(const boost::json::value* params);
  Answer exists(const boost::json::value* params) const;
  Answer retrieve(const boost::json::value* params) const;
  Answer list(const boost::json::value* params) const;

  std::map<RecordKey, boost::json::value, std::less<>> records_;
};

}  // namespace halvex::standin
