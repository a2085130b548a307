#pragma once

// The JSON reply records of the discovery endpoints and the metadata member of the trust
// evaluation reply. Each record is written member by member in its declared order, compact. Two
// rules for an absent value live side by side: VantleInfo and CapabilityProvider write the member
// with null, DiscoveredVantle leaves the member out.

#include "servers/api/http_message.hpp"

#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace halvex::api {

// One vantle as the live discovery routes report it.
struct VantleInfo {
  std::string id;
  std::string name;
  std::string vantle_type;
  std::string version;
  std::string health;
  std::vector<std::string> capabilities;
  std::string endpoint;
  std::optional<std::string> family_id{};  // null when absent

  // Appends the record's object to `out`.
  void serialize(std::string& out) const;
};

// The body of the live discovery routes: the vantles in the handler's order and the count the
// handler sets (not recomputed here).
struct VantlesReply {
  std::vector<VantleInfo> vantles;
  std::size_t count = 0;

  void serialize(std::string& out) const;
};

// One provider of a capability.
struct CapabilityProvider {
  std::string vantle_id;
  std::string vantle_name;
  std::string endpoint;
  std::string health;
  std::optional<std::uint8_t> trust_level{};  // null when absent
};

// One capability of the capability listing.
struct CapabilityEntry {
  std::string name;
  std::optional<std::string> description{};  // null when absent
  std::vector<CapabilityProvider> providers;
};

// One vantle as the vantle discovery routes report it; every optional member is left out when
// absent.
struct DiscoveredVantle {
  std::string id;
  std::string name;
  std::string vantle_type;
  std::string version;
  std::string health;
  std::vector<std::string> capabilities;
  std::string endpoint;
  std::uint64_t last_seen = 0;
  std::optional<std::uint8_t> trust_level{};
  std::optional<std::string> family_id{};
  std::optional<std::vector<std::string>> allowed_capabilities{};
  std::optional<std::vector<std::string>> denied_capabilities{};
  std::optional<std::string> error{};
};

// Each appends one record's object to `out`.
void serialize_capability_provider(std::string& out, const CapabilityProvider& provider);
// A JSON array of providers, as the capability listing and the capability discovery reply write
// their "providers" member.
void serialize_capability_providers(std::string& out,
                                    const std::vector<CapabilityProvider>& providers);
void serialize_capability_entry(std::string& out, const CapabilityEntry& entry);
void serialize_discovered_vantle(std::string& out, const DiscoveredVantle& vantle);

// 200, application/json, the reply as its body.
HttpResponse vantles_reply_into_response(VantlesReply reply);

// Appends the member "metadata":<value> (no separator before it) for a reply written member by
// member. The metadata is a generic JSON value, so its objects are written with their members in
// ascending byte order of their names, as every generic value this API writes.
void write_metadata_field(std::string& out, const boost::json::value& metadata);

}  // namespace halvex::api
