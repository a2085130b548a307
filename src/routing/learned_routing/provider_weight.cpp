/*
 * Turns a provider's learned figures into one ranking score and carries the record to and from
 * JSON. Scoring first asks whether the circuit breaker still holds, then combines latency, error
 * rate, affinities and cost, with a bonus for providers with few outcomes. Reading goes from text
 * to a parsed document, through a check for repeated members, to a filler that converts members in
 * declaration order and keeps the first error. The member list, the field enum, both writers and
 * the reader repeat the same twelve members, so a new one has to be added to each of them.
 */
#include "routing/learned_routing/provider_weight.hpp"

#include "base/json/number.hpp"
#include "base/json/read.hpp"
#include "base/json/write.hpp"
#include "types/record_members.hpp"

#include <boost/json/value.hpp>

#include <cmath>
#include <limits>
#include <utility>

namespace halvex::learned_routing {
namespace {

constexpr std::string_view kRecordName = "ProviderWeight";

// The names stand in the same order as the Field enumerators and the struct's members; the three
// must change together.
const json::RecordShape kShape{
    "struct ProviderWeight",
    {"provider", "capability", "ewma_latency_ms", "ewma_error_rate", "success_count",
     "failure_count", "affinity", "cost_hint", "topology_affinity", "circuit_open",
     "circuit_opened_at", "consecutive_failures"},
    12};

enum Field : std::size_t {
  kProvider,
  kCapability,
  kEwmaLatency,
  kEwmaErrorRate,
  kSuccessCount,
  kFailureCount,
  kAffinity,
  kCostHint,
  kTopologyAffinity,
  kCircuitOpen,
  kCircuitOpenedAt,
  kConsecutiveFailures,
};

// Stores a member's converted value, or keeps the first error (members are read in declaration
// order, so the error names the first member that is wrong or missing).
class Filler {
 public:
  // Keeps a reference, so the members must outlive the filler; from_json holds them in a local for
  // that reason.
  explicit Filler(const types::RecordMembers& members) : members_(members) {}

  // Here the member is read before the earlier error is looked at, unlike in the methods below;
  // keep then drops the result if an error is already stored.
  void text(std::string& target, Field field) { keep(target, members_.text(field)); }
  void boolean(bool& target, Field field) { keep(target, members_.boolean(field)); }

  // An error from required is kept as it is, while a failed conversion is wrapped by keep_member
  // together with the field it belongs to. The double dereference unwraps the result and then the
  // pointer inside it.
  void number(double& target, Field field) {
    if (error_) return;
    auto value = members_.required(field);
    if (!value) return fail(value.error());
    keep_member(target, field, json::get_f64(**value));
  }

  // The target's type sets the integer type asked for: the outcome counts are read as 64-bit and
  // consecutive_failures as 32-bit.
  template <class Int>
  void count(Int& target, Field field) {
    if (error_) return;
    auto value = members_.required(field);
    if (!value) return fail(value.error());
    keep_member(target, field, json::get_int<Int>(**value));
  }

  void optional_number(std::optional<double>& target, Field field) {
    if (error_) return;
    const auto* value = members_.optional(field);
    // A null pointer is not an error. The target keeps what it had, which is empty for the fresh
    // record from_json fills.
    if (!value) return;
    auto number = json::get_f64(*value);
    if (!number) return fail(members_.member_error(field, number.error()));
    target = *number;
  }

  void optional_time(std::optional<base::UtcTime>& target, Field field) {
    if (error_) return;
    const auto* value = members_.optional(field);
    if (!value) return;
    // The kind is tested first because get_string requires the value to be a string.
    if (!value->is_string()) {
      return fail(
          members_.member_error(field, json::invalid_type(*value, "an RFC 3339 date-time")));
    }
    auto time = base::parse_rfc3339(value->get_string());
    if (!time) {
      return fail(members_.member_error(
          field, json::ReadError::because(std::string(base::message(time.error())))));
    }
    target = *time;
  }

  const std::optional<json::ReadError>& error() const { return error_; }

 private:
  // Checks for an earlier error itself, since text and boolean do not. keep_member leaves that
  // check to its callers.
  template <class T, class U>
  void keep(T& target, json::Decoded<U> result) {
    if (error_) return;
    if (!result) return fail(std::move(result.error()));
    target = std::move(*result);
  }
  template <class T, class U>
  void keep_member(T& target, Field field, json::Decoded<U> result) {
    if (!result) return fail(members_.member_error(field, std::move(result.error())));
    target = std::move(*result);
  }
  // Overwrites whatever is stored, so it may only be reached when no error has been kept yet;
  // otherwise the first error would be lost.
  void fail(json::ReadError error) { error_ = std::move(error); }

  const types::RecordMembers& members_;
  std::optional<json::ReadError> error_;
};

}  // namespace

// Capability comes first here although provider is declared first in the struct; both are strings,
// so swapped arguments would still compile. The defaults score 1 / 1.5 * 0.5 + 0.1, about 0.43.
ProviderWeight ProviderWeight::new_record(std::string capability, std::string provider) {
  ProviderWeight record;
  record.provider = std::move(provider);
  record.capability = std::move(capability);
  return record;
}

bool ProviderWeight::circuit_holds_at(base::UtcTime now) const {
  if (!circuit_open || !circuit_opened_at) return false;
  // The tick counts are later compared with a window in nanoseconds, so this relies on UtcTime
  // counting nanoseconds.
  const auto opened = circuit_opened_at->time_since_epoch().count();
  const auto current = now.time_since_epoch().count();
  // A clock that went back counts as inside the window.
  if (current <= opened) return true;
  // The two instants may lie centuries apart (hand-made data), so the difference is taken
  // without signed overflow.
  const auto elapsed = static_cast<std::uint64_t>(current) - static_cast<std::uint64_t>(opened);
  // The window is half open: at exactly 30 seconds the breaker no longer holds. Only the answer
  // changes then; circuit_open itself stays set.
  return elapsed < static_cast<std::uint64_t>(std::chrono::nanoseconds(kCircuitOpenWindow).count());
}

double ProviderWeight::score_at(base::UtcTime now) const {
  if (circuit_holds_at(now)) return 0.0;
  // Adding 1 makes 0 ms give full speed and 100 ms give half of it.
  const double latency_factor = ewma_latency_ms / 100.0 + 1.0;
  // A stored latency of -100 would make the divisor zero, so it is caught before the division.
  if (latency_factor == 0.0 || !std::isfinite(latency_factor)) return 0.0;
  const double speed = 1.0 / latency_factor;
  const double reliability = 1.0 - ewma_error_rate;
  const double base = speed * (reliability * (topology_affinity * affinity));
  // A cost hint of 50 takes off 0.05. Nothing clamps the result, so a high cost can push the score
  // below zero.
  double score = cost_hint ? base - *cost_hint / 1000.0 : base;
  // Both counts are tested singly before they are added, because the sum of two huge 64-bit counts
  // could wrap to a small number and earn the bonus. Past those tests the sum is at most 8: 3
  // successes and 1 failure earn the bonus, 3 and 2 do not.
  if (success_count < kExplorationOutcomes && failure_count < kExplorationOutcomes &&
      success_count + failure_count < kExplorationOutcomes) {
    score += kExplorationBonus;
  }
  // Stored data can hold figures no outcome produces; such a record must not win by NaN or
  // infinity, so it scores as a provider the choice never takes.
  if (!std::isfinite(score)) return 0.0;
  return score;
}

double ProviderWeight::score() const {
  // The clock is read only when it can matter.
  if (circuit_open && circuit_opened_at) return score_at(base::now_utc());
  // The epoch is only a placeholder: with the breaker closed or its time absent, circuit_holds_at
  // returns before it looks at the time.
  return score_at(base::UtcTime{});
}

// Appends to out without clearing it, so a caller can build a larger text around the record.
// Commas and key order are fixed by hand in the literals.
void ProviderWeight::write_stored_text(std::string& out) const {
  out.append("{\"provider\":");
  json::write_string(out, provider);
  out.append(",\"capability\":");
  json::write_string(out, capability);
  out.append(",\"ewma_latency_ms\":");
  json::write_double(out, ewma_latency_ms);
  out.append(",\"ewma_error_rate\":");
  json::write_double(out, ewma_error_rate);
  out.append(",\"success_count\":");
  json::write_uint(out, success_count);
  out.append(",\"failure_count\":");
  json::write_uint(out, failure_count);
  out.append(",\"affinity\":");
  json::write_double(out, affinity);
  out.append(",\"cost_hint\":");
  // An absent value is written as null and its key stays, so the stored object has all twelve keys
  // every time.
  if (cost_hint) {
    json::write_double(out, *cost_hint);
  } else {
    out.append("null");
  }
  out.append(",\"topology_affinity\":");
  json::write_double(out, topology_affinity);
  out.append(",\"circuit_open\":");
  out.append(circuit_open ? "true" : "false");
  out.append(",\"circuit_opened_at\":");
  if (circuit_opened_at) {
    // The quotes are added by hand around the time. An RFC 3339 time has no characters that JSON
    // must escape, so it does not need write_string.
    out.push_back('"');
    base::write_rfc3339(out, *circuit_opened_at);
    out.push_back('"');
  } else {
    out.append("null");
  }
  out.append(",\"consecutive_failures\":");
  json::write_uint(out, consecutive_failures);
  out.push_back('}');
}

std::string ProviderWeight::to_stored_text() const {
  std::string out;
  write_stored_text(out);
  return out;
}

// Builds a JSON tree instead of text. The object keeps insertion order, so the order of these
// assignments is the order of the listing.
boost::json::object ProviderWeight::to_json_object() const {
  boost::json::object object;
  object.reserve(kShape.members.size());
  object["provider"] = provider;
  object["capability"] = capability;
  object["ewma_latency_ms"] = json::finite_or_null(ewma_latency_ms);
  object["ewma_error_rate"] = json::finite_or_null(ewma_error_rate);
  object["success_count"] = success_count;
  object["failure_count"] = failure_count;
  object["affinity"] = json::finite_or_null(affinity);
  object["cost_hint"] = cost_hint ? json::finite_or_null(*cost_hint) : boost::json::value(nullptr);
  object["topology_affinity"] = json::finite_or_null(topology_affinity);
  object["circuit_open"] = circuit_open;
  // Both branches are wrapped in a JSON value because a string and nullptr have no common type for
  // the conditional.
  object["circuit_opened_at"] = circuit_opened_at
                                    ? boost::json::value(base::to_rfc3339(*circuit_opened_at))
                                    : boost::json::value(nullptr);
  object["consecutive_failures"] = consecutive_failures;
  return object;
}

boost::json::array ProviderWeight::to_json_value(std::span<const ProviderWeight> records) {
  boost::json::array array;
  array.reserve(records.size());
  for (const auto& record : records) array.emplace_back(record.to_json_object());
  return array;
}

// The order of the fill calls decides which error is reported when several members are wrong: a
// bad provider hides a bad latency.
json::Decoded<ProviderWeight> ProviderWeight::from_json(const boost::json::value& value) {
  auto members = types::RecordMembers::of(value, kShape, kRecordName);
  if (!members) return members.error();
  ProviderWeight out;
  Filler fill(*members);
  fill.text(out.provider, kProvider);
  fill.text(out.capability, kCapability);
  fill.number(out.ewma_latency_ms, kEwmaLatency);
  fill.number(out.ewma_error_rate, kEwmaErrorRate);
  fill.count(out.success_count, kSuccessCount);
  fill.count(out.failure_count, kFailureCount);
  fill.number(out.affinity, kAffinity);
  fill.optional_number(out.cost_hint, kCostHint);
  fill.number(out.topology_affinity, kTopologyAffinity);
  fill.boolean(out.circuit_open, kCircuitOpen);
  fill.optional_time(out.circuit_opened_at, kCircuitOpenedAt);
  fill.count(out.consecutive_failures, kConsecutiveFailures);
  // Checked once at the end, since later calls store nothing after a failure. The partly filled
  // record is then dropped.
  if (fill.error()) return *fill.error();
  return out;
}

json::Decoded<ProviderWeight> ProviderWeight::deserialize(std::string_view text) {
  // Repeated keys are recorded during parsing so that the next step can refuse them. That step
  // needs the document, because from_json receives only the parsed value.
  auto document = json::read_document(text, {json::kDefaultMaxBytes, json::Duplicates::kRecord});
  if (!document) return document.error();
  auto repeated = types::refuse_repeated_members(*document, "", kShape, kRecordName);
  if (!repeated) return repeated.error();
  return from_json(document->value);
}

}  // namespace halvex::learned_routing
