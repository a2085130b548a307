#pragma once

// Training rows of routed calls: the router keeps a pending row when it chooses among two or
// more providers, completes it when the call's outcome is recorded and appends it to a bounded
// first-in first-out buffer, which "neural_api.training_data" drains. The rows are the material
// from which the perceptron's weights are trained outside this system; they are not persisted.
//
// The containers take no lock of their own: the router keeps the pending rows and the buffer
// each behind its own asynchronous mutex and never holds both at once.

#include "routing/learned_routing/perceptron.hpp"
#include "routing/learned_routing/weight_store.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace halvex::learned_routing {

inline constexpr std::string_view kTrainingDataMethod = "neural_api.training_data";

// The buffer keeps the newest rows up to this many; older ones are dropped as new ones come.
inline constexpr std::size_t kTrainingBufferCapacity = 10'000;

// Pending rows wait for an outcome that may never come (a call whose outcome is not recorded),
// so their map is bounded too: past this many pairs a new pair's decision keeps no row.
inline constexpr std::size_t kMaxPendingTrainingRows = 10'000;

// What one row keeps, so that both tables have a size known in advance however many providers a
// capability has: at most kMaxTrainingCandidates candidates with their features (the first ones
// in the router's order and, when the choice fell further on, the chosen one in the last place),
// and names of at most kMaxTrainingNameBytes (a registered name is never longer; a decision
// whose capability or chosen provider is longer keeps no row, and a longer candidate name is cut
// at a character boundary). A row then holds at most 9 names of 256 bytes and 8 feature vectors
// of 144 bytes, about 4.5 KiB with their containers, and a pending one two more names for its
// key: a full buffer stays within about 45 MiB and a full pending map within about 50 MiB per
// event loop, and the export of a full buffer builds about 60 MiB of reply.
inline constexpr std::size_t kMaxTrainingCandidates = 8;
inline constexpr std::size_t kMaxTrainingNameBytes = 256;

// One routed call whose outcome was recorded.
struct TrainingSample {
  std::string capability;
  std::vector<std::string> candidates;  // in the router's order
  std::vector<FeatureVector> features;  // one per candidate, same order
  std::size_t chosen_idx = 0;
  std::uint64_t latency_ms = 0;
  double l4_score = 0.0;       // the chosen provider's score when the choice was made
  std::int64_t timestamp = 0;  // Unix seconds when the outcome was recorded
  bool success = false;
  // Where the row stands among all rows completed by this process, on any loop: the merge of the
  // loops' buffers orders by it, since many rows share one second. Never written out.
  std::uint64_t sequence = 0;

  // One object per row, in list order, with the members "candidates", "capability",
  // "chosen_idx", "features" (an array of 36 numbers per candidate; non-finite as null),
  // "l4_score" (null when not finite), "latency_ms", "success" and "timestamp".
  static boost::json::array to_json_value(std::span<const TrainingSample> rows);

  friend bool operator==(const TrainingSample&, const TrainingSample&) = default;
};

// The l4 score of a choice for which the store had no record or named no provider.
inline constexpr double kUnknownL4Score = 0.5;

// Everything of a training row but the outcome, kept from the decision until the outcome.
struct PendingTrainingRow {
  std::string capability;
  std::vector<std::string> candidates;
  std::vector<FeatureVector> features;
  std::size_t chosen_idx = 0;
  double l4_score = kUnknownL4Score;
  std::chrono::steady_clock::time_point started{};
};

// Cuts `row` to what a row keeps (kMaxTrainingCandidates), `chosen_idx` still naming the chosen
// candidate. False, leaving the row as it is, when `capability` or `provider` (the row's key) is
// longer than kMaxTrainingNameBytes: such a row is not kept.
bool keep_bounded_share(PendingTrainingRow& row, std::string_view capability,
                        std::string_view provider);

// The pending row completed with its outcome.
TrainingSample complete_training_row(PendingTrainingRow row, bool success, std::uint64_t latency_ms,
                                     std::int64_t timestamp);

// The current Unix time in whole seconds (negative before the epoch).
std::int64_t unix_seconds_now();

// Pending rows by (capability, chosen provider).
class PendingTrainingRows {
 public:
  // Keeps the row for the pair (cut by keep_bounded_share), replacing an earlier one; a new pair
  // finds no room once the map holds kMaxPendingTrainingRows pairs, and a row whose key is too
  // long is not kept (false then).
  bool keep(std::string_view capability, std::string_view provider, PendingTrainingRow row);
  // Takes the pair's row out, if there is one.
  std::optional<PendingTrainingRow> take(std::string_view capability, std::string_view provider);
  std::size_t size() const { return rows_.size(); }

 private:
  std::unordered_map<WeightKey, PendingTrainingRow, WeightKeyHash, WeightKeyEqual> rows_;
};

// The completed rows, oldest first, at most kTrainingBufferCapacity.
class TrainingBuffer {
 public:
  // Appends the row, first dropping the oldest one when the buffer is full.
  void push(TrainingSample row);
  // Takes every row out, oldest first, leaving the buffer empty.
  std::vector<TrainingSample> take_all();
  std::size_t size() const { return rows_.size(); }
  // The rows, oldest first, left in place.
  const std::deque<TrainingSample>& rows() const { return rows_; }

 private:
  std::deque<TrainingSample> rows_;
};

// The rows of several buffers (the router keeps one per event loop) as one buffer would hold
// them: in outcome-time order (rows of one second keep their buffer's order, then the order of
// the buffers), the newest kTrainingBufferCapacity. `buffers` is consumed.
std::vector<TrainingSample> merge_training_rows(std::vector<std::vector<TrainingSample>> buffers);

// The result of "neural_api.training_data" for rows already taken out of the buffer:
// {"count", "feature_dim": 36, "rows"}.
boost::json::object training_data_result(std::span<const TrainingSample> rows);

}  // namespace halvex::learned_routing
