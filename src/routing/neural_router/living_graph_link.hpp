#pragma once

// What the router asks of the server's living graph, without knowing the graph itself (the graph
// layer sits above routing): whether a vantle has been moved to the binary RPC, and the record of
// a forwarded call. The server hands its living graph to the router through this interface.

#include <cstdint>
#include <string_view>

namespace halvex::neural_router {

// The name the router's own calls are recorded under as the calling side of a connection.
inline constexpr std::string_view kNeuralApiGraphName = "neural-api";

class LivingGraphLink {
 public:
  virtual ~LivingGraphLink() = default;

  // Whether the vantle known by `graph_name` has a binary-RPC socket and speaks the binary RPC
  // now (its mode is Tarpc or Hybrid). False for a vantle the graph does not hold.
  virtual bool speaks_binary_rpc(std::string_view graph_name) const = 0;

  // Adds one request of `latency_us` microseconds to the connection from `from` to `to`; a
  // connection that was never registered is left alone (and nothing is created).
  virtual void record_request(std::string_view from, std::string_view to, std::uint64_t latency_us,
                              bool success) = 0;

 protected:
  LivingGraphLink() = default;
  LivingGraphLink(const LivingGraphLink&) = default;
  LivingGraphLink& operator=(const LivingGraphLink&) = default;
};

}  // namespace halvex::neural_router
