#pragma once

#include <cstdint>

namespace halvex::protocol_escalation {

// The protocol a connection between two vantles speaks; one byte with these values.
enum class ProtocolMode : std::uint8_t {
  JsonRpc = 0,   // newline-framed JSON-RPC, where every connection starts
  Tarpc = 1,     // escalated to the binary RPC
  Hybrid = 2,    // both in use
  Degraded = 3,  // fell back after the binary RPC failed
};

}  // namespace halvex::protocol_escalation
