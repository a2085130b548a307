#pragma once

// The clock of a continuously coordinated deployment graph, read from its `tick` table.

#include "graph/graph_documents/decoding.hpp"

#include <toml++/toml.h>

namespace halvex::graph_documents {

struct TickConfig {
  // Ticks per second; required in a `tick` table.
  double target_hz = 60.0;
  // How far the clock may fall behind, in milliseconds.
  double max_accumulator_ms = 100.0;
  // The time budget of a node that sets none of its own, in milliseconds.
  double budget_warning_ms = 4.0;

  // What a continuous run uses for a graph without a `tick` table. A `tick` table without
  // `target_hz` is refused instead of taking this rate.
  static const TickConfig kDefault;

  // The value of the key `tick`: a table whose numbers are floats or integers (converted to the
  // nearest double), or an array of one to three such numbers in field order (the missing ones
  // take their defaults, any after the third are ignored). Unknown keys are skipped; no range is
  // checked here: the creators of a continuous session refuse values it cannot run with
  // (tick_values_error).
  static Decoding<TickConfig> deserialize_toml(const toml::node& node);

  friend bool operator==(const TickConfig&, const TickConfig&) = default;
};

inline constexpr TickConfig TickConfig::kDefault{};

}  // namespace halvex::graph_documents
