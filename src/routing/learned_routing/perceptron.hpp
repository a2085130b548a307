#pragma once

// The routing perceptron: a linear scorer over 36 features that runs in shadow beside the
// router's learned choice. It only counts and logs where its pick differs from the router's; it
// never changes where a call goes. Its weights come from a file that is trained elsewhere from
// the training rows this system hands out; nothing here trains or writes them.

#include "routing/learned_routing/weight_store.hpp"

#include <boost/json/array.hpp>
#include <boost/system/result.hpp>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::learned_routing {

// Features per candidate: 32 one-hot domain buckets, then latency, error rate, locality and
// the caller value.
inline constexpr std::size_t kFeatureDim = 36;
inline constexpr std::size_t kDomainBuckets = 32;
inline constexpr std::size_t kLatencyFeature = 32;
inline constexpr std::size_t kErrorRateFeature = 33;
inline constexpr std::size_t kLocalityFeature = 34;
inline constexpr std::size_t kCallerFeature = 35;

// The bucket of a capability whose domain is empty ("" or ".x").
inline constexpr std::uint32_t kEmptyDomainBucket = 5;

using FeatureVector = std::array<float, kFeatureDim>;

// The weights file in the data directory: the 36 weights in feature order, then the bias, each a
// little-endian IEEE 754 single-precision float, with nothing else around them.
inline constexpr std::string_view kPerceptronFileName = "neural_routing_perceptron.bin";
inline constexpr std::size_t kPerceptronFileFloats = kFeatureDim + 1;
inline constexpr std::size_t kPerceptronFileBytes = kPerceptronFileFloats * 4;

// The perceptron's mode. Only Shadow is ever set; the other two name future stages and carry no
// behaviour.
enum class LearningMode { Shadow, EpsilonGreedy, Graduated };

// "Shadow", "EpsilonGreedy", "Graduated".
std::string_view to_string(LearningMode mode);

// The capability's domain (the text before the first ".", or all of it) hashed with djb2 over its
// bytes in wrapping 32-bit arithmetic, modulo 32.
std::uint32_t domain_bucket(std::string_view capability);

// One candidate's features: the bucket's one-hot element, then latency (ewma / 500, capped at
// 1.0; a NaN latency counts as 1.0), error rate and locality from the record, or 0.5, 0.0 and
// 1.0 for a provider without one, then the caller value.
FeatureVector routing_features(std::uint32_t bucket, const ProviderWeight* record,
                               float caller_value);

// One feature vector per candidate, in candidate order, from the records the store holds for
// (capability, candidate). Only looks records up; the caller holds the store's read lock.
std::vector<FeatureVector> build_routing_features(std::string_view capability,
                                                  std::span<const std::string> candidates,
                                                  const WeightMap& weights, float caller_value);

// The JSON form of feature vectors: one array of 36 numbers per vector, each the double value of
// its single-precision feature (0.1f is 0.10000000149011612), a non-finite one as null.
boost::json::array features_to_json(std::span<const FeatureVector> features);

// The weights and bias the perceptron scores with.
struct PerceptronWeights {
  std::array<float, kFeatureDim> weights{};
  float bias = 0.0f;

  // Latency −0.3, error rate −0.5, locality 0.4, caller value −0.1, every bucket and the bias 0:
  // prefers fast, reliable, near providers until trained weights exist.
  static PerceptronWeights neutral();

  friend bool operator==(const PerceptronWeights&, const PerceptronWeights&) = default;
};

// Why the bytes of a weights file were refused.
struct PerceptronFileError {
  enum class Kind {
    WrongSize,  // the file is not exactly kPerceptronFileBytes long
    NonFinite,  // a weight or the bias is NaN or infinite
  };
  Kind kind = Kind::WrongSize;
  std::size_t length = 0;       // the file's length in bytes
  std::size_t float_index = 0;  // NonFinite: which of the 37 floats (36 is the bias)
};

// Decodes the bytes of a weights file. A NaN or infinite value is refused: it would make every
// score NaN, so the perceptron would silently never pick anything but the first candidate.
boost::system::result<PerceptronWeights, PerceptronFileError> decode_perceptron_weights(
    std::span<const unsigned char> bytes);

// The weights the perceptron starts with, and whether they came from the file.
struct LoadedPerceptronWeights {
  PerceptronWeights weights = PerceptronWeights::neutral();
  bool trained = false;
};

// The start-up load from `data_dir` (none when the data directory could not be resolved): the
// file's weights when it is usable, else the neutral defaults. A missing or unreadable file falls
// back silently; a refused file with a warning naming the path and the reason. Logs the load and
// the shadow-mode line. Never fails.
LoadedPerceptronWeights load_perceptron_weights(
    const std::optional<std::filesystem::path>& data_dir);

class RoutingPerceptron {
 public:
  // The neutral defaults.
  RoutingPerceptron();
  explicit RoutingPerceptron(const PerceptronWeights& weights);

  // The perceptron of a starting server: the weights file of the data directory of SystemPaths
  // (which creates the data directory), else the neutral defaults; no remote scorer, mode Shadow.
  static RoutingPerceptron from_system_paths();
  // The same with the data directory given (none: the neutral defaults without a file).
  static RoutingPerceptron load(const std::optional<std::filesystem::path>& data_dir);

  // The counters are carried along; a perceptron is moved only while it is being set up, before
  // any decision runs on it.
  RoutingPerceptron(RoutingPerceptron&& other) noexcept;
  RoutingPerceptron& operator=(RoutingPerceptron&& other) noexcept;
  RoutingPerceptron(const RoutingPerceptron&) = delete;
  RoutingPerceptron& operator=(const RoutingPerceptron&) = delete;

  // bias + Σ weights[k] × features[k], in single precision, products added in index order onto
  // the bias.
  float score(const FeatureVector& features) const;
  // The first candidate whose score is strictly greater than every earlier one (starting below
  // every number), so ties keep the earlier candidate and a NaN score never wins; 0 when nothing
  // scores above minus infinity or there are no candidates.
  std::size_t pick(std::span<const FeatureVector> features) const;

  // One shadow decision: the perceptron's pick, counted against the router's and logged on the
  // decision-number cadence (every one of the first 100, then sparser). Safe to run from many
  // tasks at once.
  std::size_t shadow_select(std::size_t router_pick, std::span<const FeatureVector> features,
                            std::string_view capability);

  const PerceptronWeights& weights() const { return weights_; }
  LearningMode mode() const { return mode_; }
  std::uint64_t predictions() const { return predictions_.load(); }
  std::uint64_t disagreements() const { return disagreements_.load(); }
  // The counter the remote shadow reads its decision number from.
  const std::atomic<std::uint64_t>& predictions_counter() const { return predictions_; }

  // Where the remote shadow sends its scorer call; absent on a server as constructed.
  std::optional<std::string> remote_infer;

 private:
  PerceptronWeights weights_;
  LearningMode mode_ = LearningMode::Shadow;
  std::atomic<std::uint64_t> predictions_{0};
  std::atomic<std::uint64_t> disagreements_{0};
};

}  // namespace halvex::learned_routing
