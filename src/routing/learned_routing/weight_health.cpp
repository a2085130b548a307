/*
 * Condenses routing weights and shadow counters into figures and builds the health report from
 * them. summarize_routing_weights makes one pass over the store and PerceptronReading::of copies
 * the perceptron's counters; both results travel in a WeightHealthReading. weight_health_report
 * works from that reading alone, so it touches neither the live store nor the perceptron. It
 * derives convergence, health and the open-circuit list in a single loop and then assembles the
 * reply.
 */
#include "routing/learned_routing/weight_health.hpp"

#include "base/json/list_budget.hpp"
#include "base/utc_time.hpp"

#include <boost/json/array.hpp>

#include <string_view>
#include <unordered_set>
#include <utility>

namespace halvex::learned_routing {
namespace {

// part / whole × 100, and 0.0 for no decisions at all.
double divergence_pct(std::uint64_t part, std::uint64_t whole) {
  // Dividing zero by zero as doubles would give NaN, which is no JSON number. Otherwise 25 of 1000
  // gives 2.5.
  if (whole == 0) return 0.0;
  return static_cast<double>(part) / static_cast<double>(whole) * 100.0;
}

boost::json::object open_circuit_row(const ProviderWeight& record) {
  boost::json::object row;
  row["capability"] = record.capability;
  row["consecutive_failures"] = record.consecutive_failures;
  // The breaker flag and its opening time are separate fields, so an open record without a time
  // still gets a row, with null.
  if (record.circuit_opened_at) {
    row["opened_at"] = base::to_rfc3339(*record.circuit_opened_at);
  } else {
    row["opened_at"] = nullptr;
  }
  row["provider"] = record.provider;
  return row;
}

}  // namespace

boost::json::object RoutingWeightStats::to_json_value() const {
  boost::json::object out;
  out["circuit_open"] = circuit_open;
  out["entries"] = entries;
  out["total_dispatches"] = total_dispatches;
  out["unique_capabilities"] = unique_capabilities;
  out["unique_providers"] = unique_providers;
  return out;
}

RoutingWeightStats summarize_routing_weights(const WeightMap& weights) {
  RoutingWeightStats stats;
  // The sets hold views into the records' own strings, which avoids copies but requires the map to
  // stay unchanged during the pass. Records (a, x), (a, y) and (b, x), written as capability and
  // provider, give 3 entries, 2 capabilities and 2 providers.
  std::unordered_set<std::string_view> providers;
  std::unordered_set<std::string_view> capabilities;
  for (const auto& [key, record] : weights) {
    ++stats.entries;
    stats.total_dispatches += record.success_count + record.failure_count;
    if (record.circuit_open) ++stats.circuit_open;
    providers.insert(record.provider);
    capabilities.insert(record.capability);
  }
  stats.unique_providers = providers.size();
  stats.unique_capabilities = capabilities.size();
  return stats;
}

PerceptronReading PerceptronReading::of(const RoutingPerceptron& perceptron) {
  PerceptronReading reading;
  reading.mode = perceptron.mode();
  // Only whether a remote scorer is set is kept, so the socket's name does not reach the report.
  reading.remote_infer = perceptron.remote_infer.has_value();
  reading.predictions = perceptron.predictions();
  reading.disagreements = perceptron.disagreements();
  return reading;
}

boost::json::object weight_health_report(const WeightHealthReading& reading,
                                         std::size_t list_room) {
  std::uint64_t converging = 0;
  std::uint64_t cold = 0;
  bool any_open = false;
  json::ListBudget budget(list_room);
  json::ListCut cut(budget);
  boost::json::array open_circuits;
  for (const auto& record : reading.records) {
    // Successes and failures weigh the same: 7 and 3 make a record converging, while 9 successes
    // alone leave it cold.
    if (record.success_count + record.failure_count >= kConvergingOutcomes) {
      ++converging;
    } else {
      ++cold;
    }
    if (!record.circuit_open) continue;
    // Set before the list limit is looked at, so `healthy` stays false even when no open circuit
    // fits in the list.
    any_open = true;
    // Once the list has ended, further open records are only counted and no row is built for them.
    if (cut.ended()) {
      cut.leave_out(1);
      continue;
    }
    boost::json::value row = open_circuit_row(record);
    if (cut.keep(row)) open_circuits.push_back(std::move(row));
  }

  boost::json::object convergence;
  convergence["cold"] = cold;
  convergence["converging"] = converging;
  // This counts records, so a provider with three capabilities adds three; the distinct number is
  // in the summary.
  convergence["total_providers"] = static_cast<std::uint64_t>(reading.records.size());

  const auto& shadow = reading.shadow;
  boost::json::object shadow_routing;
  shadow_routing["disagreements"] = shadow.disagreements;
  shadow_routing["divergence_pct"] = divergence_pct(shadow.disagreements, shadow.decisions);
  shadow_routing["limit"] = kWeightedShadowLogLimit;
  // The phase follows the decision count alone: 999 reads active, 1000 complete.
  shadow_routing["phase"] = shadow.decisions >= kWeightedShadowLogLimit ? "complete" : "active";
  shadow_routing["total_dispatches"] = shadow.decisions;

  // Stays null without a perceptron, so the member is present in every report.
  boost::json::value perceptron = nullptr;
  if (reading.perceptron) {
    const auto& p = *reading.perceptron;
    boost::json::object object;
    object["disagreements"] = p.disagreements;
    object["divergence_pct"] = divergence_pct(p.disagreements, p.predictions);
    object["phase"] = to_string(p.mode);
    object["remote_infer"] = p.remote_infer;
    object["total_dispatches"] = p.predictions;
    perceptron = std::move(object);
  }

  boost::json::object report;
  report["convergence"] = std::move(convergence);
  // Depends on open breakers alone; cold records do not lower it, and an empty store is healthy.
  report["healthy"] = !any_open;
  report["open_circuits"] = std::move(open_circuits);
  json::mark_cut(report, "open_circuits", cut.omitted());
  report["perceptron"] = std::move(perceptron);
  report["persistent"] = reading.persistent;
  report["shadow_routing"] = std::move(shadow_routing);
  // Taken from the reading as it stands and not recomputed from `records`, so its figures can
  // differ slightly from the convergence counts.
  report["summary"] = reading.summary.to_json_value();
  report["training_data_buffered"] = static_cast<std::uint64_t>(reading.training_rows);
  return report;
}

}  // namespace halvex::learned_routing
