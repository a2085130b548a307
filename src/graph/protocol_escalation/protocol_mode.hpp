#pragma once

#include <cstdint>
#include <string_view>

namespace halvex::protocol_escalation {

// The protocol a connection between two vantles speaks; one byte with these values.
enum class ProtocolMode : std::uint8_t {
  JsonRpc = 0,   // newline-framed JSON-RPC, where every connection starts
  Tarpc = 1,     // escalated to the binary RPC
  Hybrid = 2,    // both in use
  Degraded = 3,  // fell back after the binary RPC failed
};

// How log lines write a mode: "JSON-RPC", "tarpc", "Hybrid", "Degraded".
constexpr std::string_view log_form(ProtocolMode mode) {
  switch (mode) {
    case ProtocolMode::JsonRpc:
      return "JSON-RPC";
    case ProtocolMode::Tarpc:
      return "tarpc";
    case ProtocolMode::Hybrid:
      return "Hybrid";
    case ProtocolMode::Degraded:
      return "Degraded";
  }
  return "JSON-RPC";
}

}  // namespace halvex::protocol_escalation
