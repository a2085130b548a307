/*
 * Carries a training row from the routing decision to the exported reply.
 * PendingTrainingRows::keep bounds and stores the row, take removes it when the outcome is known,
 * and complete_training_row adds the outcome and a process-wide sequence number. TrainingBuffer
 * holds completed rows until take_all drains them; merge_training_rows then joins several drained
 * buffers by that sequence, and training_data_result wraps the rows for the reply. The sequence
 * counter is the one piece of state shared between instances.
 */
#include "routing/learned_routing/training.hpp"

#include "base/json/values.hpp"
#include "base/unicode_text.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <iterator>
#include <utility>

namespace halvex::learned_routing {

boost::json::array TrainingSample::to_json_value(std::span<const TrainingSample> rows) {
  boost::json::array out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    boost::json::array candidates = json::text_array(row.candidates);
    // Members in ascending byte order, the order in which every writer shows them.
    boost::json::object object;
    object["candidates"] = std::move(candidates);
    object["capability"] = row.capability;
    object["chosen_idx"] = static_cast<std::uint64_t>(row.chosen_idx);
    object["features"] = features_to_json(row.features);
    // JSON has no form for NaN or infinity, so a score of that kind is written as null and the
    // member stays present.
    if (std::isfinite(row.l4_score)) {
      object["l4_score"] = row.l4_score;
    } else {
      object["l4_score"] = nullptr;
    }
    object["latency_ms"] = row.latency_ms;
    object["success"] = row.success;
    object["timestamp"] = row.timestamp;
    out.emplace_back(std::move(object));
  }
  return out;
}

// The key is checked before anything is changed, which is what leaves a refused row intact. After
// that the candidates, their features and the names are cut in place.
bool keep_bounded_share(PendingTrainingRow& row, std::string_view capability,
                        std::string_view provider) {
  if (capability.size() > kMaxTrainingNameBytes || provider.size() > kMaxTrainingNameBytes) {
    return false;
  }
  if (row.capability.size() > kMaxTrainingNameBytes) {
    row.capability.resize(base::utf8_prefix(row.capability, kMaxTrainingNameBytes).size());
    row.capability.shrink_to_fit();
  }
  if (row.candidates.size() > kMaxTrainingCandidates) {
    // The first ones stay where they are; a chosen one further on takes the last place.
    const std::size_t last = kMaxTrainingCandidates - 1;
    // With 12 candidates and chosen_idx 10, candidate 10 and its features move into place 7,
    // chosen_idx becomes 7, and the resize drops places 8 to 11. The candidate that stood at 7 is
    // given up for it. This must happen before the resize, which would destroy the chosen entry.
    if (row.chosen_idx > last && row.chosen_idx < row.candidates.size()) {
      row.candidates[last] = std::move(row.candidates[row.chosen_idx]);
      // The features may be fewer than the candidates, so the index is checked against their own
      // size. Passing that check also proves that place `last` exists, because chosen_idx is
      // greater than it.
      if (row.chosen_idx < row.features.size()) row.features[last] = row.features[row.chosen_idx];
      row.chosen_idx = last;
    }
    row.candidates.resize(kMaxTrainingCandidates);
    // A resize to fewer elements keeps the old capacity, so the spare memory is given back by a
    // separate request.
    row.candidates.shrink_to_fit();
  }
  if (row.features.size() > kMaxTrainingCandidates) {
    row.features.resize(kMaxTrainingCandidates);
    row.features.shrink_to_fit();
  }
  for (std::string& name : row.candidates) {
    if (name.size() > kMaxTrainingNameBytes) {
      name.resize(base::utf8_prefix(name, kMaxTrainingNameBytes).size());
      name.shrink_to_fit();
    }
  }
  return true;
}

// Takes the pending row by value and moves its strings and vectors on, so a caller that moves its
// row in copies no names or features. `started` is not carried over; the latency comes in as an
// argument.
TrainingSample complete_training_row(PendingTrainingRow row, bool success, std::uint64_t latency_ms,
                                     std::int64_t timestamp) {
  TrainingSample sample;
  sample.capability = std::move(row.capability);
  sample.candidates = std::move(row.candidates);
  sample.features = std::move(row.features);
  sample.chosen_idx = row.chosen_idx;
  sample.latency_ms = latency_ms;
  sample.l4_score = row.l4_score;
  sample.timestamp = timestamp;
  sample.success = success;
  static std::atomic<std::uint64_t> completed{0};
  // Relaxed order is enough: the atomic increment alone gives each row a distinct number, starting
  // at 0, and no other data is published through the counter.
  sample.sequence = completed.fetch_add(1, std::memory_order_relaxed);
  return sample;
}

std::int64_t unix_seconds_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // floor rounds towards the past where duration_cast would round towards zero: half a second
  // before the epoch gives -1, not 0.
  return std::chrono::floor<std::chrono::seconds>(since_epoch).count();
}

bool PendingTrainingRows::keep(std::string_view capability, std::string_view provider,
                               PendingTrainingRow row) {
  // Runs before the lookup, so a replacement row is bounded just as a new one is.
  if (!keep_bounded_share(row, capability, provider)) return false;
  const auto found = rows_.find(WeightKeyView(capability, provider));
  if (found != rows_.end()) {
    // Replacing does not grow the map, so a known pair is updated even when the map is full.
    found->second = std::move(row);
    return true;
  }
  if (rows_.size() >= kMaxPendingTrainingRows) return false;
  rows_.emplace(WeightKey(std::string(capability), std::string(provider)), std::move(row));
  return true;
}

// The row leaves the map with the call, so a second outcome for the same decision finds nothing
// and cannot produce a second sample.
std::optional<PendingTrainingRow> PendingTrainingRows::take(std::string_view capability,
                                                            std::string_view provider) {
  const auto found = rows_.find(WeightKeyView(capability, provider));
  if (found == rows_.end()) return std::nullopt;
  PendingTrainingRow row = std::move(found->second);
  rows_.erase(found);
  return row;
}

void TrainingBuffer::push(TrainingSample row) {
  if (rows_.size() >= kTrainingBufferCapacity) rows_.pop_front();
  rows_.push_back(std::move(row));
}

std::vector<TrainingSample> TrainingBuffer::take_all() {
  std::vector<TrainingSample> out(std::make_move_iterator(rows_.begin()),
                                  std::make_move_iterator(rows_.end()));
  // Moving the elements out leaves emptied rows behind in the deque, so they still have to be
  // removed.
  rows_.clear();
  return out;
}

std::vector<TrainingSample> merge_training_rows(std::vector<std::vector<TrainingSample>> buffers) {
  // A lone buffer skips both the sort and the cut, so it has to arrive ordered and within capacity
  // already.
  if (buffers.size() == 1) return std::move(buffers.front());
  std::vector<TrainingSample> merged;
  std::size_t total = 0;
  for (const auto& rows : buffers) total += rows.size();
  merged.reserve(total);
  for (auto& rows : buffers) {
    merged.insert(merged.end(), std::make_move_iterator(rows.begin()),
                  std::make_move_iterator(rows.end()));
  }
  std::stable_sort(
      merged.begin(), merged.end(),
      [](const TrainingSample& a, const TrainingSample& b) { return a.sequence < b.sequence; });
  if (merged.size() > kTrainingBufferCapacity) {
    // The oldest rows are at the front after the sort: two buffers of 6,000 rows merge to 12,000,
    // and the first 2,000 are erased.
    merged.erase(merged.begin(),
                 merged.end() - static_cast<std::ptrdiff_t>(kTrainingBufferCapacity));
  }
  return merged;
}

boost::json::object training_data_result(std::span<const TrainingSample> rows) {
  boost::json::object result;
  result["count"] = static_cast<std::uint64_t>(rows.size());
  result["feature_dim"] = static_cast<std::uint64_t>(kFeatureDim);
  result["rows"] = TrainingSample::to_json_value(rows);
  return result;
}

}  // namespace halvex::learned_routing
