#pragma once

// The probe of one other gate of the family: its health, the vantles it runs, its compute and its
// load, asked over plain HTTP JSON-RPC, one call after another. Only a gate that does not answer
// "health" fails the probe; every later call that fails or answers in another shape leaves its
// part empty or zero. The result is a view for the collective's tables, not an authority:
// whatever sends work to a gate checks that gate on its own secure channel.

#include "base/error_chain.hpp"
#include "core/secure_channel/atomic_client.hpp"
#include "types/daroruradu.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::core::plasmodium {

// The port of a gate whose address names none, when LYRION_MESH_PORT does not say otherwise.
inline constexpr std::uint16_t kDefaultMeshPort = 8080;

struct HostPort {
  std::string host;
  std::uint16_t port = 0;

  friend bool operator==(const HostPort&, const HostPort&) = default;
};

// Splits at the last colon, so "[fd00::1]:7000" gives "[fd00::1]" and 7000. Without a colon the
// whole address is the host; a port text that is not an unsigned 16-bit decimal (an optional
// "+", then digits only) gives the default port, the host still being the text before the colon.
HostPort split_host_port(std::string_view address, std::uint16_t default_port);

// LYRION_MESH_PORT when it is set and an unsigned 16-bit decimal, else 8080; read at every call.
std::uint16_t mesh_port_from_env();

// The vantle asked for the family's peers and assumed on a gate that reports no services:
// DISCOVERY_PROVIDER when set (even empty), else the default provider of "discovery" (none under
// strict discovery), else "lyrion".
std::string discovery_provider_name();

// The vantles of a "lifecycle.status" result: one per member of its "services" object, in
// ascending byte order of the names; healthy only for a "status" of exactly "healthy", a version
// only from a string "version". Empty for any other shape.
std::vector<types::VantleStatus> vantles_from_lifecycle_status(const boost::json::value& result);

// The compute of a "system.compute" result, every GPU credited to `gate_id`: GPUs without a
// string "name" are skipped, and a "vram_mb", "ram_gb" or "cpu_cores" that is not a non-negative
// integer reads 0. All empty when the result is not an object.
types::ComputeInfo compute_from_reply(const boost::json::value& result, std::string_view gate_id);

// The "load" number of a "system.load" result as a float; 0.0 for any other shape.
double load_from_reply(const boost::json::value& result);

// The entries keep_gate_lists left out of each of a gate's lists.
struct GateListsLeftOut {
  std::size_t vantles = 0;
  std::size_t gpus = 0;
};

// Keeps the first of the gate's vantles, then the first of its GPUs, while their texts as the view
// writes them fit `room` bytes together; each list ends at its first entry that does not fit.
GateListsLeftOut keep_gate_lists(types::GateInfo& gate, std::size_t room);

// What one probe keeps of a gate's lists: the room of a reply's lists shared among the most
// peers the view probes, so that all it keeps of them fits what one reply carries.
std::size_t gate_list_room();

// Calls `method` with the params {} (methods of a gate take none here).
boost::asio::awaitable<secure_channel::CallResult> call_without_params(
    secure_channel::AtomicClient client, const char* method);

// Probes the gate at `address` (a host, or host:port; LYRION_MESH_PORT or 8080 when no port) with
// "health", "lifecycle.status", "system.compute" and "system.load", the four calls together
// bounded by `probe_limit` from before the first connect: a gate that trickles its answers holds
// the probe no longer than one that never answers, and a call the limit leaves no time for fails
// like a call that timed out. Fails with "Gate {gate_id} not reachable at {host}:{port}" when
// "health" fails; otherwise the gate is reachable, with `address` unchanged, no models and a
// covalent bond. Of its vantles and GPUs it keeps what gate_list_room() holds, with a warning that
// counts the entries left out.
boost::asio::awaitable<base::Result<types::GateInfo>> query_remote_gate(
    std::string address, std::string gate_id,
    std::chrono::nanoseconds probe_limit = secure_channel::kDefaultCallTimeout);

}  // namespace halvex::core::plasmodium
