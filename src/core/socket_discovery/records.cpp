/*
 * Builds discovery answers and engines, and renders a source as text. The two makers of answers
 * set source, endpoint and socket path together, and both pass the endpoint through as_found_by,
 * so the user's mark follows the source whichever maker is used. The two setters take an answer by
 * value and hand it back, which lets callers nest them around a maker.
 */
#include "core/socket_discovery/records.hpp"

#include "base/debug_form.hpp"

#include <utility>

namespace halvex::core::socket_discovery {

std::string DiscoverySource::debug_text() const {
  // There is no default case, so compilers that check enum switches can point out a newly added
  // kind. The final return serves only values outside the enumeration.
  switch (kind) {
    case Kind::Environment:
      return "Environment(" + base::debug_quoted(label.view()) + ")";
    case Kind::XdgRuntime:
      return "XdgRuntime";
    case Kind::AbstractSocket:
      return "AbstractSocket";
    case Kind::FallbackDir:
      return "FallbackDir";
    case Kind::Manifest:
      return "Manifest";
    case Kind::RegistryFile:
      return "RegistryFile";
    case Kind::Registry:
      return "Registry";
    case Kind::TcpFallback:
      return "TcpFallback";
  }
  return "Unknown";
}

SocketDiscovery SocketDiscovery::make(std::string_view family_id) {
  SocketDiscovery engine;
  engine.family_id = base::SharedText(family_id);
  return engine;
}

namespace {

// An endpoint an environment variable names is the user's word (types::TransportEndpoint).
types::TransportEndpoint as_found_by(types::TransportEndpoint endpoint,
                                     const DiscoverySource& source) {
  // The mark is only ever switched on here; for other sources the endpoint keeps the value it came
  // with.
  if (source.kind == DiscoverySource::Kind::Environment) endpoint.named_by_user = true;
  return endpoint;
}

}  // namespace

DiscoveryResult discovery_result_from_endpoint(types::TransportEndpoint endpoint,
                                               DiscoverySource source) {
  endpoint = as_found_by(std::move(endpoint), source);
  DiscoveryResult result;
  result.source = std::move(source);
  if (const auto* unix_socket = std::get_if<types::UnixSocket>(&endpoint.address)) {
    // Must be copied before the endpoint is moved into the result, since `unix_socket` points into
    // it.
    result.socket_path = unix_socket->path;
  }
  result.endpoint = std::move(endpoint);
  return result;
}

DiscoveryResult discovery_result_from_path(std::filesystem::path path, DiscoverySource source) {
  DiscoveryResult result;
  // The order counts: `source` is read and `path` copied here before the next two statements move
  // them away.
  result.endpoint = as_found_by(types::UnixSocket{path.native()}, source);
  result.source = std::move(source);
  result.socket_path = std::move(path);
  return result;
}

DiscoveryResult discovery_result_set_capabilities(DiscoveryResult result,
                                                  std::vector<std::string> capabilities) {
  result.capabilities = std::move(capabilities);
  return result;
}

DiscoveryResult with_shared_name(DiscoveryResult result, std::string_view name) {
  result.name = base::SharedText(name);
  return result;
}

}  // namespace halvex::core::socket_discovery
