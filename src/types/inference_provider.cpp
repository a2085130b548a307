/*
 * Builds the JSON rows that describe the providers, copying each record's fields into an object;
 * members are inserted in ascending key order because a boost::json object keeps insertion order,
 * so a new member belongs at its sorted place.
 */
#include "types/inference_provider.hpp"

#include <boost/json/object.hpp>
#include "base/json/values.hpp"

namespace halvex::types {

boost::json::array inference_provider_rows(std::span<const InferenceProvider> providers) {
  boost::json::array rows;
  rows.reserve(providers.size());
  for (const auto& provider : providers) {
    boost::json::array capabilities = json::text_array(provider.capabilities);
    boost::json::object row;
    row["capabilities"] = std::move(capabilities);
    row["endpoint"] = provider.endpoint.to_uri();
    row["healthy"] = provider.healthy;
    row["name"] = provider.name;
    row["registered_at"] = base::to_rfc3339_offset(provider.registered_at);
    rows.emplace_back(std::move(row));
  }
  return rows;
}

}  // namespace halvex::types
