/*
 * Scores candidate providers with a linear sum over their features and compares the best one with
 * the router's own pick, without altering that pick. At start-up the weights are read from a file,
 * checked and decoded as a whole, with fixed defaults when the file cannot be used. For a
 * decision, the capability's hashed domain and each provider's stored record become one vector per
 * candidate, in candidate order, so the index the scorer returns is a candidate index. Shadow
 * decisions change nothing but two atomic counters, and the number drawn from the first decides
 * what is logged.
 */
#include "routing/learned_routing/perceptron.hpp"

#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "host/system_paths.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <fstream>
#include <limits>
#include <system_error>
#include <utility>

namespace halvex::learned_routing {
namespace {

std::shared_ptr<spdlog::logger> perceptron_logger() {
  return base::module_logger(base::log_targets::kNeuralRouterPerceptron);
}

// Latency is scaled so that half a second or more reads as the worst.
constexpr float kLatencyScaleMs = 500.0f;

// Features of a provider the store knows nothing about: middling latency, no errors, local.
constexpr float kUnknownLatency = 0.5f;
constexpr float kUnknownErrorRate = 0.0f;
constexpr float kUnknownLocality = 1.0f;

// Decision numbers of the log cadence: every decision up to the first, agreements again at
// multiples of the second, disagreements up to the third and then at its multiples; milestones
// at the first three and, past the third, at multiples of the last.
constexpr std::uint64_t kLogEveryDecisionUpTo = 100;
constexpr std::uint64_t kAgreementLogStride = 500;
constexpr std::uint64_t kDisagreementLogUpTo = 1000;
constexpr std::uint64_t kLateMilestoneStride = 5000;

// n numbers all decisions, not just agreements. An agreement at decision 500 is logged and one at
// 501 is not; if decision 500 happens to disagree, no agreement line appears until a later
// multiple.
bool logs_agreement(std::uint64_t n) {
  return n <= kLogEveryDecisionUpTo || n % kAgreementLogStride == 0;
}
// Decision 1001 can disagree and be counted without a line; after 1000 the next number that can
// log is 2000, and only if that very decision disagrees.
bool logs_disagreement(std::uint64_t n) {
  return n <= kDisagreementLogUpTo || n % kDisagreementLogUpTo == 0;
}
// Fires at 100, 500, 1000, 5000, 10000 and so on, whether the decision agreed or not. The guard in
// the last line keeps the late stride from applying before the third milestone.
bool is_milestone(std::uint64_t n) {
  if (n == kLogEveryDecisionUpTo || n == kAgreementLogStride || n == kDisagreementLogUpTo) {
    return true;
  }
  return n > kDisagreementLogUpTo && n % kLateMilestoneStride == 0;
}

// Builds the value by shifts, so the result does not depend on the host's byte order: 00 00 80 3F
// gives 0x3F800000, which is 1.0f. There is no bounds check; the caller must have at least index *
// 4 + 4 bytes.
float read_le_float(std::span<const unsigned char> bytes, std::size_t index) {
  const std::size_t at = index * 4;
  // Each byte is widened to 32 unsigned bits before it is shifted. Left as a promoted int, a top
  // byte of 0x80 or more would be shifted into the sign bit.
  const std::uint32_t bits = static_cast<std::uint32_t>(bytes[at]) |
                             static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
                             static_cast<std::uint32_t>(bytes[at + 2]) << 16 |
                             static_cast<std::uint32_t>(bytes[at + 3]) << 24;
  return std::bit_cast<float>(bits);
}

// What reading the weights file gave: its bytes (at most one more than a valid file holds, so a
// huge file is never buffered) and its full length; none when it cannot be read.
struct FileBytes {
  std::vector<unsigned char> bytes;
  std::size_t length = 0;
};

std::optional<FileBytes> read_weights_file(const std::filesystem::path& path) {
  std::error_code ec;
  // The error_code overloads keep filesystem failures from throwing. A missing path or a directory
  // ends here, and the caller treats it like any unreadable file.
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  FileBytes file;
  // Asks for 149 bytes where a valid file has 148, so an overlong file comes back with 149 and
  // fails the decoder's size check.
  file.bytes.resize(kPerceptronFileBytes + 1);
  in.read(reinterpret_cast<char*>(file.bytes.data()),
          static_cast<std::streamsize>(file.bytes.size()));
  // Reaching the end early sets the eof and fail bits, which is the normal outcome even for a
  // valid file because one extra byte was requested. Only bad() marks a real read failure, so
  // testing the stream itself here would reject every good file.
  if (in.bad()) return std::nullopt;
  file.bytes.resize(static_cast<std::size_t>(in.gcount()));
  // A file that changed between the size query and the read reports what was actually read
  // when that already shows it is not a valid file.
  file.length = std::max<std::size_t>(static_cast<std::size_t>(size), file.bytes.size());
  return file;
}

}  // namespace

std::string_view to_string(LearningMode mode) {
  switch (mode) {
    case LearningMode::Shadow:
      return "Shadow";
    case LearningMode::EpsilonGreedy:
      return "EpsilonGreedy";
    case LearningMode::Graduated:
      return "Graduated";
  }
  // Reached only by a value outside the three enumerators. With no default label in the switch, a
  // compiler can still warn when a new mode is left out.
  return "Shadow";
}

// Worked example: "a.x" has the domain "a", so h = 5381 * 33 + 97 = 177670, and its low five bits
// give bucket 6. Trained weights are tied to these buckets, so changing the hash makes an existing
// weights file apply to the wrong domains.
std::uint32_t domain_bucket(std::string_view capability) {
  // Without a dot, find returns npos and substr then takes the whole capability.
  const std::string_view domain = capability.substr(0, capability.find('.'));
  if (domain.empty()) return kEmptyDomainBucket;
  std::uint32_t h = 5381;
  for (const char c : domain) {
    // The cast makes bytes above 0x7F count as 128 to 255 on every platform; where char is signed
    // they would otherwise be negative and land in other buckets.
    h = h * 33u + static_cast<unsigned char>(c);
  }
  // The mask equals a modulo only while kDomainBuckets is a power of two.
  return h & (kDomainBuckets - 1);
}

FeatureVector routing_features(std::uint32_t bucket, const ProviderWeight* record,
                               float caller_value) {
  FeatureVector features{};
  // The modulo keeps the one-hot element inside the first 32 slots, so an oversized bucket cannot
  // write over the latency or later features.
  features[bucket % kDomainBuckets] = 1.0f;
  if (record != nullptr) {
    // fmin, not std::min: a NaN latency must read as the worst latency rather than leak.
    features[kLatencyFeature] =
        std::fmin(static_cast<float>(record->ewma_latency_ms) / kLatencyScaleMs, 1.0f);
    // Error rate and locality are narrowed to float without a clamp. A NaN in either one reaches
    // the score, and pick then passes that candidate over.
    features[kErrorRateFeature] = static_cast<float>(record->ewma_error_rate);
    features[kLocalityFeature] = static_cast<float>(record->topology_affinity);
  } else {
    features[kLatencyFeature] = kUnknownLatency;
    features[kErrorRateFeature] = kUnknownErrorRate;
    features[kLocalityFeature] = kUnknownLocality;
  }
  features[kCallerFeature] = caller_value;
  return features;
}

std::vector<FeatureVector> build_routing_features(std::string_view capability,
                                                  std::span<const std::string> candidates,
                                                  const WeightMap& weights, float caller_value) {
  // One bucket and one caller value serve all candidates of a call, so apart from rounding they
  // shift every score equally; the record's features are what separate the candidates.
  const std::uint32_t bucket = domain_bucket(capability);
  std::vector<FeatureVector> out;
  out.reserve(candidates.size());
  for (const auto& candidate : candidates) {
    // A lookup with find adds nothing to the map. A provider without a record is passed on as null
    // and gets the unknown-provider features.
    const auto found = weights.find(WeightKeyView(capability, candidate));
    out.push_back(
        routing_features(bucket, found == weights.end() ? nullptr : &found->second, caller_value));
  }
  return out;
}

boost::json::array features_to_json(std::span<const FeatureVector> features) {
  boost::json::array out;
  out.reserve(features.size());
  for (const auto& vector : features) {
    boost::json::array numbers;
    numbers.reserve(kFeatureDim);
    for (const float feature : vector) {
      // JSON has no NaN or infinity. Writing null keeps the array at its full length, so positions
      // still match feature indexes.
      if (std::isfinite(feature)) {
        numbers.emplace_back(static_cast<double>(feature));
      } else {
        numbers.emplace_back(nullptr);
      }
    }
    out.emplace_back(std::move(numbers));
  }
  return out;
}

// With a caller value of 0, a provider at 100 ms with no errors and locality 1 scores -0.3 * 0.2 +
// 0.4 = 0.34. An unknown one scores -0.3 * 0.5 + 0.4 = 0.25, so it ranks below a fast known
// provider.
PerceptronWeights PerceptronWeights::neutral() {
  PerceptronWeights neutral;
  neutral.weights[kLatencyFeature] = -0.3f;
  neutral.weights[kErrorRateFeature] = -0.5f;
  neutral.weights[kLocalityFeature] = 0.4f;
  neutral.weights[kCallerFeature] = -0.1f;
  neutral.bias = 0.0f;
  return neutral;
}

boost::system::result<PerceptronWeights, PerceptronFileError> decode_perceptron_weights(
    std::span<const unsigned char> bytes) {
  PerceptronFileError error;
  error.length = bytes.size();
  // The kind already defaults to WrongSize. This check must come before the loop, because
  // read_le_float trusts the length.
  if (bytes.size() != kPerceptronFileBytes) return error;
  PerceptronWeights decoded;
  for (std::size_t i = 0; i < kPerceptronFileFloats; ++i) {
    const float value = read_le_float(bytes, i);
    if (!std::isfinite(value)) {
      error.kind = PerceptronFileError::Kind::NonFinite;
      error.float_index = i;
      return error;
    }
    // Indexes 0 to 35 are weights and index 36 is the bias. A bad value anywhere returns the error
    // instead, so half-decoded weights never reach a caller.
    if (i < kFeatureDim) {
      decoded.weights[i] = value;
    } else {
      decoded.bias = value;
    }
  }
  return decoded;
}

LoadedPerceptronWeights load_perceptron_weights(
    const std::optional<std::filesystem::path>& data_dir) {
  LoadedPerceptronWeights loaded;
  if (data_dir) {
    const auto path = *data_dir / kPerceptronFileName;
    // No file content means falling through with the neutral weights already in place and no
    // warning.
    if (const auto file = read_weights_file(path)) {
      const auto decoded = decode_perceptron_weights(file->bytes);
      if (decoded) {
        loaded.weights = *decoded;
        loaded.trained = true;
        perceptron_logger()->info("perceptron: loaded {} weights from {}", kPerceptronFileFloats,
                                  path.string());
      } else if (decoded.error().kind == PerceptronFileError::Kind::WrongSize) {
        // Reports the file's full length, not the decoder's, which saw at most 149 bytes: a file
        // of 1000 bytes is refused after 149 but logged as 1000.
        perceptron_logger()->warn(
            "perceptron weights file {} has {} bytes, expected {} — using neutral defaults",
            path.string(), file->length, kPerceptronFileBytes);
      } else {
        const std::size_t index = decoded.error().float_index;
        perceptron_logger()->warn(
            "perceptron weights file {} holds a non-finite {} — using neutral defaults",
            path.string(),
            index < kFeatureDim ? fmt::format("weight at index {}", index) : std::string("bias"));
      }
    }
  }
  perceptron_logger()->info("perceptron: shadow mode active ({}, local-only inference)",
                            loaded.trained ? "trained weights" : "neutral defaults");
  return loaded;
}

RoutingPerceptron::RoutingPerceptron() : weights_(PerceptronWeights::neutral()) {}

RoutingPerceptron::RoutingPerceptron(const PerceptronWeights& weights) : weights_(weights) {}

RoutingPerceptron RoutingPerceptron::from_system_paths() {
  auto paths = host::SystemPaths::from_env();
  std::optional<std::filesystem::path> data_dir;
  // When the paths cannot be resolved the directory stays empty, and load then goes straight to
  // the neutral defaults.
  if (paths) data_dir = std::move(paths->data_dir);
  return load(data_dir);
}

RoutingPerceptron RoutingPerceptron::load(const std::optional<std::filesystem::path>& data_dir) {
  return RoutingPerceptron(load_perceptron_weights(data_dir).weights);
}

// Atomics cannot be moved, so each counter is loaded and stored on its own. The two loads are not
// one snapshot, and a decision running meanwhile could be lost from the copy. A new member has to
// be added here and in the move assignment.
RoutingPerceptron::RoutingPerceptron(RoutingPerceptron&& other) noexcept
    : remote_infer(std::move(other.remote_infer)),
      weights_(other.weights_),
      mode_(other.mode_),
      predictions_(other.predictions_.load()),
      disagreements_(other.disagreements_.load()) {}

RoutingPerceptron& RoutingPerceptron::operator=(RoutingPerceptron&& other) noexcept {
  remote_infer = std::move(other.remote_infer);
  weights_ = other.weights_;
  mode_ = other.mode_;
  predictions_.store(other.predictions_.load());
  disagreements_.store(other.disagreements_.load());
  return *this;
}

// Float addition rounds at each step, so reordering the terms can change the last bits and flip a
// near tie in pick.
float RoutingPerceptron::score(const FeatureVector& features) const {
  float sum = weights_.bias;
  for (std::size_t k = 0; k < kFeatureDim; ++k) {
    const float product = weights_.weights[k] * features[k];
    sum += product;
  }
  return sum;
}

std::size_t RoutingPerceptron::pick(std::span<const FeatureVector> features) const {
  std::size_t best = 0;
  float best_score = -std::numeric_limits<float>::infinity();
  for (std::size_t i = 0; i < features.size(); ++i) {
    const float candidate = score(features[i]);
    if (candidate > best_score) {
      best = i;
      best_score = candidate;
    }
  }
  return best;
}

std::size_t RoutingPerceptron::shadow_select(std::size_t router_pick,
                                             std::span<const FeatureVector> features,
                                             std::string_view capability) {
  const std::size_t chosen = pick(features);
  // fetch_add returns the old value, so adding 1 gives each decision its own number, starting at
  // 1, even when several run at once.
  const std::uint64_t n = predictions_.fetch_add(1) + 1;
  if (chosen == router_pick) {
    if (logs_agreement(n)) {
      perceptron_logger()->debug("L5 perceptron shadow [{}]: {} rule={} (agree)", n, capability,
                                 router_pick);
    }
  } else {
    // Counted before the milestone below reads the total, so a disagreement at decision 100 is
    // part of its own milestone.
    disagreements_.fetch_add(1);
    if (logs_disagreement(n)) {
      perceptron_logger()->info("L5 perceptron shadow [{}]: {} rule={} nn={} (disagree)", n,
                                capability, router_pick, chosen);
    }
  }
  if (is_milestone(n)) {
    // Under concurrency the total may include later decisions or lack earlier ones still in
    // progress, so the percentage is approximate. With 40 disagreements at decision 500 it reads
    // 8.0%.
    const std::uint64_t disagreed = disagreements_.load();
    const double pct = static_cast<double>(disagreed) / static_cast<double>(n) * 100.0;
    perceptron_logger()->info("L5 perceptron milestone [{}]: {} disagreements ({:.1f}% divergence)",
                              n, disagreed, pct);
  }
  return chosen;
}

}  // namespace halvex::learned_routing
