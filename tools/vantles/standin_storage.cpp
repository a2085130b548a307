/*
 * Keeps JSON values in memory under a family id and a key. `call` picks the handler by method
 * name; each handler first gets its string params through `required_text` and returns that error
 * unchanged when one is missing. Only `store` changes `records_`, and the map's ordering by family
 * and then key is what lets `list` read a prefix as one run.
 */
#include "standin_storage.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace halvex::standin {
namespace {

// A string member the method needs, or the -32602 answer naming it.
boost::system::result<std::string_view, RpcError> required_text(const boost::json::value* params,
                                                                std::string_view name) {
  // Absent params, params that are not an object and a member of another type all get the same
  // refusal. The returned view points into `params`.
  const auto* object = params ? params->if_object() : nullptr;
  const auto* member = object ? object->if_contains(name) : nullptr;
  if (!member || !member->is_string()) {
    return RpcError{kInvalidParams, std::string(name) + " must be a string"};
  }
  return std::string_view(member->get_string());
}

}  // namespace

std::optional<Answer> StorageVantle::call(std::string_view method,
                                          const boost::json::value* params) {
  if (method == "storage.store") return store(params);
  if (method == "storage.exists") return exists(params);
  if (method == "storage.retrieve") return retrieve(params);
  if (method == "storage.list") return list(params);
  return std::nullopt;
}

Answer StorageVantle::store(const boost::json::value* params) {
  const auto family = required_text(params, "family_id");
  if (!family) return family.error();
  const auto key = required_text(params, "key");
  if (!key) return key.error();
  // `get_object` cannot fail here, as `required_text` has already found members in the object. A
  // "value" of null is present and gets stored.
  const auto* value = params->get_object().if_contains("value");
  if (!value) return RpcError{kInvalidParams, "value is missing"};

  RecordKey where{std::string(*family), std::string(*key)};
  // Looking for the record first lets a replacement succeed even when the store is full; only a
  // new key meets the limit.
  if (auto found = records_.find(where); found != records_.end()) {
    found->second = *value;
  } else {
    if (records_.size() >= kMaxRecords) {
      return RpcError{kStorageFull, "storage full: at most 65536 records are kept"};
    }
    records_.emplace(std::move(where), *value);
  }
  boost::json::object result;
  result["key"] = *key;
  result["stored"] = true;
  return Answer(std::move(result));
}

Answer StorageVantle::exists(const boost::json::value* params) const {
  const auto family = required_text(params, "family_id");
  if (!family) return family.error();
  const auto key = required_text(params, "key");
  if (!key) return key.error();
  boost::json::object result;
  result["exists"] = records_.count(RecordKey{std::string(*family), std::string(*key)}) > 0;
  return Answer(std::move(result));
}

Answer StorageVantle::retrieve(const boost::json::value* params) const {
  const auto family = required_text(params, "family_id");
  if (!family) return family.error();
  const auto key = required_text(params, "key");
  if (!key) return key.error();
  boost::json::object result;
  const auto found = records_.find(RecordKey{std::string(*family), std::string(*key)});
  // A missing record answers null, just like a stored null; "storage.exists" tells the two apart.
  result["data"] = found == records_.end() ? boost::json::value(nullptr) : found->second;
  return Answer(std::move(result));
}

Answer StorageVantle::list(const boost::json::value* params) const {
  const auto family = required_text(params, "family_id");
  if (!family) return family.error();
  const auto prefix = required_text(params, "prefix");
  if (!prefix) return prefix.error();
  boost::json::array keys;
  // The family's keys from the first one not below the prefix, while they still begin with it.
  for (auto it = records_.lower_bound(RecordKey{std::string(*family), std::string(*prefix)});
       it != records_.end() && it->first.first == *family && it->first.second.starts_with(*prefix);
       ++it) {
    keys.emplace_back(it->first.second);
  }
  boost::json::object result;
  result["keys"] = std::move(keys);
  return Answer(std::move(result));
}

}  // namespace halvex::standin
