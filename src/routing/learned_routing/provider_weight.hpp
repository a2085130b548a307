#pragma once

// What the router has learned about one provider vantle serving one capability, and the score
// that ranks providers against each other.

#include "base/json/decode.hpp"
#include "base/utc_time.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace halvex::learned_routing {

// A tripped breaker keeps its provider out of the choice for this long after the last failure.
inline constexpr std::chrono::seconds kCircuitOpenWindow{30};

// Below this many recorded outcomes a provider earns an exploration bonus.
inline constexpr std::uint64_t kExplorationOutcomes = 5;
inline constexpr double kExplorationBonus = 0.1;

struct ProviderWeight {
  // Declaration order is the order of the stored JSON object and of the array form.
  std::string provider;
  std::string capability;
  double ewma_latency_ms = 50.0;
  double ewma_error_rate = 0.0;
  std::uint64_t success_count = 0;
  std::uint64_t failure_count = 0;
  double affinity = 0.5;
  std::optional<double> cost_hint;
  double topology_affinity = 1.0;
  bool circuit_open = false;
  std::optional<base::UtcTime> circuit_opened_at;
  std::uint32_t consecutive_failures = 0;

  // A record nobody has learned anything about yet.
  static ProviderWeight new_record(std::string capability, std::string provider);

  // True while the breaker is open and tripped less than the window before `now`; a clock that
  // went back counts as inside the window. An open breaker without a time does not hold.
  bool circuit_holds_at(base::UtcTime now) const;

  // The ranking score at `now`: 0.0 while the breaker holds, otherwise speed × (reliability ×
  // (topology affinity × affinity)), less the cost hint in thousandths, plus the exploration
  // bonus for a little-known provider. Never NaN nor infinite: a record whose figures would
  // make it so (hand-made stored data) scores 0.0, which the choice never takes.
  double score_at(base::UtcTime now) const;
  // The same, reading the clock only when the breaker is open.
  double score() const;

  // The stored form: one JSON object, keys in declaration order, "Z" date-time.
  std::string to_stored_text() const;
  void write_stored_text(std::string& out) const;

  // The listing form of one record: a JSON object with the twelve members.
  boost::json::object to_json_object() const;
  // The listing form of a list of records: an array of their objects, in list order.
  static boost::json::array to_json_value(std::span<const ProviderWeight> records);

  // Reads the stored form (or the array of the twelve values in declaration order).
  static json::Decoded<ProviderWeight> deserialize(std::string_view text);
  // The same, from a JSON value already parsed (repeated members cannot be seen here).
  static json::Decoded<ProviderWeight> from_json(const boost::json::value& value);

  friend bool operator==(const ProviderWeight&, const ProviderWeight&) = default;
};

}  // namespace halvex::learned_routing
