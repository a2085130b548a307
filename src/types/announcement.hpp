#pragma once

// The records vantles hand to halvex to say who they are and where they are reached. halvex
// only reads them.

#include "base/json/decode.hpp"
#include "base/shared_text.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::types {

// The params of a "vantle.announce" call.
struct VantleAnnouncement {
  std::string vantle;  // free text, used as written
  std::string socket;  // an endpoint text
  std::optional<std::uint32_t> pid;
  std::vector<std::string> capabilities;
  std::vector<std::string> methods;
  std::optional<boost::json::value> semantic_mappings;
  std::vector<std::string> signal_tiers;
  std::optional<std::string> attestation;
  std::optional<std::string> version;
  std::optional<boost::json::value> cost_hints;
  std::optional<boost::json::value> latency_estimates;

  friend bool operator==(const VantleAnnouncement&, const VantleAnnouncement&) = default;
};

// The params of a discovery registration forwarded to a vantle's binary-RPC discovery service.
struct ServiceRegistration {
  std::string name;
  std::string endpoint;
  std::vector<std::string> capabilities;
  std::vector<std::string> protocols;
  std::optional<std::string> family_id;

  friend bool operator==(const ServiceRegistration&, const ServiceRegistration&) = default;
};

// The result of "rpc.tarpc_endpoint": whether and where a vantle offers the binary RPC.
struct TarpcEndpoint {
  bool available = false;
  std::optional<std::string> socket;
  std::vector<std::string> services;

  friend bool operator==(const TarpcEndpoint&, const TarpcEndpoint&) = default;
};

// A manifest file of the manifests directory, naming a vantle's socket.
struct VantleManifest {
  base::SharedText vantle;  // free text, used as written
  base::SharedText socket;
  std::vector<std::string> capabilities;
  std::optional<std::uint32_t> pid;

  friend bool operator==(const VantleManifest&, const VantleManifest&) = default;
};

// Readers from a parsed value: a repeated member of the original text has kept its last value,
// unless the announcement's reader is given the text's `repeats`, which refuse one of its own
// members given twice (the values it takes as any JSON keep theirs).
json::Decoded<VantleAnnouncement> read_vantle_announcement(
    const boost::json::value& value, const json::RepeatedMembers* repeats = nullptr);
json::Decoded<ServiceRegistration> read_service_registration(const boost::json::value& value);
json::Decoded<TarpcEndpoint> read_tarpc_endpoint(const boost::json::value& value);

// Reads a manifest file's text: exactly one JSON value, which refuses a repeated member.
json::Decoded<VantleManifest> read_vantle_manifest(std::string_view text);

}  // namespace halvex::types
