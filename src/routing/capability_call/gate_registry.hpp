#pragma once

// The other gates of the family that this server can reach by name: gate name -> the endpoint
// of that gate's Neural API. Shared behind a lock by every copy of the routing record.

#include "host/own_sockets.hpp"
#include "types/endpoint.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace halvex::capability_call {

class GateRegistry {
 public:
  // A graph declares the gates it reaches as plain env entries: the key names the gate, the value
  // is its endpoint text. Every entry whose value reads as an endpoint becomes a gate (one info
  // line each); the others (a family id, an empty value) are ordinary settings and are skipped
  // silently. The one key refused is a secret's (core::ipc::names_a_secret): the table is a
  // whole run's environment, and a token or password may well look like a host and port, so
  // such an entry is skipped silently too. A "local" entry is stored and listed, and
  // `get_remote` still never returns it.
  static GateRegistry from_graph_env(const std::map<std::string, std::string>& env);

  // The endpoint registered under `name`; never one for "local", which is always this gate.
  std::optional<types::TransportEndpoint> get_remote(std::string_view name) const;

  // The registered names, in the map's order.
  std::vector<std::string> gate_names() const;

  // This gate's own endpoints: the identities of the socket files its listeners bound and the
  // ports its TCP listeners took. Set by the server once it listens; a registry without them (a
  // graph's) refuses nothing for being this gate.
  struct OwnEndpoints {
    std::vector<host::FileIdentity> sockets;
    std::vector<std::uint16_t> ports;
  };
  void set_own(OwnEndpoints own) { own_ = std::move(own); }

  // Stores `endpoint` under `name`, replacing the one stored before. Refused, with nothing
  // stored, when the endpoint is one of this gate's own under any name, spelling or link (a
  // remote gate that is this gate would send calls back to itself): "Socket {path} is this
  // gate's own socket, not a vantle", or its TCP form. Other gates of this process (tests run
  // several) are other gates.
  std::optional<std::string> insert(std::string name, types::TransportEndpoint endpoint);

  // Every stored gate, "local" included when one was stored under that name.
  const std::unordered_map<std::string, types::TransportEndpoint>& entries() const {
    return gates_;
  }
  std::size_t size() const { return gates_.size(); }

 private:
  std::unordered_map<std::string, types::TransportEndpoint> gates_;
  OwnEndpoints own_;
};

}  // namespace halvex::capability_call
