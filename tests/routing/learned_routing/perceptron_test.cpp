/*
 * Checks a linear model that scores provider candidates beside a rule's choice. Feature vectors
 * are built from the capability's domain bucket, the provider's record and a caller value; the
 * score is the bias plus weighted features, and the best index is compared with the rule's,
 * counted and logged. Weights come from a 148-byte file, and an absent or unusable one gives the
 * neutral defaults. Log expectations match message text, so rewording a message breaks these
 * tests.
 */
#include "routing/learned_routing/perceptron.hpp"

#include "base/json/write.hpp"
#include "base/log_targets.hpp"
#include "routing/learned_routing/provider_weight.hpp"
#include "routing/learned_routing/weight_store.hpp"
#include "support/env_scope.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

namespace halvex::learned_routing {
namespace {

using test_logs::LogCapture;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The bytes of a weights file holding `floats`, little-endian.
std::string weights_file_bytes(const std::vector<float>& floats) {
  std::string out;
  for (const float value : floats) {
    // Copying the bit pattern keeps NaN and infinity intact for the tests that plant them in a
    // file.
    const auto bits = std::bit_cast<std::uint32_t>(value);
    // Taking the low byte first fixes the order whatever the host's own: 1.0f is 0x3F800000 and
    // becomes 00 00 80 3F.
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>(bits >> shift));
  }
  return out;
}

// 37 distinct finite values: weight k is k / 8 - 2, the bias 1.0.
std::vector<float> trained_floats() {
  std::vector<float> floats;
  // Eighths are exact in binary, so the values can be compared for equality after reading. Weight
  // 0 is -2 and weight 35 is 2.375; the bias must come last, at index kFeatureDim.
  for (std::size_t k = 0; k < kFeatureDim; ++k) floats.push_back(static_cast<float>(k) / 8 - 2);
  floats.push_back(1.0f);
  return floats;
}

// Capability and provider are fixed because routing_features takes the bucket as its own argument;
// these three values are what the tests vary.
ProviderWeight record(double latency_ms, double error_rate, double locality) {
  auto weight = ProviderWeight::new_record("crypto.sign", "p");
  weight.ewma_latency_ms = latency_ms;
  weight.ewma_error_rate = error_rate;
  weight.topology_affinity = locality;
  return weight;
}

TEST(DomainBucket, HashesTheDomainBeforeTheFirstDot) {
  // Text after the first dot has no effect, and "" and ".sign" share the bucket of the empty
  // domain. The numbers are pinned because a bucket selects a weight: with another hash, weights
  // trained for one domain would apply to a different one.
  const std::pair<const char*, std::uint32_t> cases[] = {
      {"crypto", 6},   {"crypto.sign", 6},     {"ai", 15},
      {"storage", 26}, {"security", 29},       {"", 5},
      {".sign", 5},    {"ai.chat.stream", 15}, {"storage.", 26},
  };
  for (const auto& [capability, bucket] : cases) {
    EXPECT_EQ(domain_bucket(capability), bucket) << '"' << capability << '"';
  }
}

TEST(RoutingFeatures, FillTheFourTailElementsFromTheRecordOrTheUnknownDefaults) {
  struct Case {
    const char* label;
    std::optional<ProviderWeight> weight;
    float latency, error_rate, locality;
  };
  // Latency is divided by 500 ms and capped at 1, so 50 gives 0.1, 2000 would be 4 and becomes 1,
  // and -100 stays at -0.2. A NaN latency must not pass through, since it would make the whole
  // score NaN and pick passes over such candidates.
  const Case cases[] = {
      {"no record", std::nullopt, 0.5f, 0.0f, 1.0f},
      {"250 ms is half the scale", record(250, 0.25, 0.75), 0.5f, 0.25f, 0.75f},
      {"2000 ms is capped at 1", record(2000, 0, 1), 1.0f, 0.0f, 1.0f},
      {"NaN latency reads as the worst", record(std::nan(""), 0, 1), 1.0f, 0.0f, 1.0f},
      {"negative latency is not floored", record(-100, 0, 1), -0.2f, 0.0f, 1.0f},
      {"error rate and locality unclamped", record(50, 1.5, -0.5), 0.1f, 1.5f, -0.5f},
  };
  for (const auto& c : cases) {
    // A null pointer stands for a provider without a record.
    const auto features = routing_features(6, c.weight ? &*c.weight : nullptr, 0.25f);
    for (std::size_t k = 0; k < kDomainBuckets; ++k) {
      // The domain is one-hot: bucket element 6 is 1 and the rest are 0, so a single domain weight
      // contributes to the score.
      EXPECT_EQ(features[k], k == 6 ? 1.0f : 0.0f) << c.label << " bucket element " << k;
    }
    EXPECT_FLOAT_EQ(features[kLatencyFeature], c.latency) << c.label;
    EXPECT_FLOAT_EQ(features[kErrorRateFeature], c.error_rate) << c.label;
    EXPECT_FLOAT_EQ(features[kLocalityFeature], c.locality) << c.label;
    EXPECT_EQ(features[kCallerFeature], 0.25f) << c.label;
  }
}

TEST(RoutingFeatures, BuildOneVectorPerCandidateFromTheStoreWithoutCreatingRecords) {
  auto store = RoutingWeightStore::in_memory();
  store.entry("crypto.sign", "known").ewma_latency_ms = 250;
  // Stored under "crypto" and not "crypto.sign": a lookup by domain or by provider alone would
  // find 2000 ms and give 1.0 in place of the unknown default 0.5.
  store.entry("crypto", "other-capability").ewma_latency_ms = 2000;
  const std::vector<std::string> candidates{"unknown", "known", "other-capability"};

  const auto features = build_routing_features("crypto.sign", candidates, store.weights(), 0.03f);
  ASSERT_EQ(features.size(), 3u);
  EXPECT_EQ(features[0][kLatencyFeature], 0.5f);
  EXPECT_EQ(features[1][kLatencyFeature], 0.5f);
  // The record of another capability text is not this pair's record.
  EXPECT_EQ(features[2][kLatencyFeature], 0.5f);
  for (const auto& vector : features) {
    EXPECT_EQ(vector[6], 1.0f);
    EXPECT_EQ(vector[kCallerFeature], 0.03f);
  }
  // Still the two records made above: looking up "unknown" for crypto.sign has not added one,
  // unlike entry().
  EXPECT_EQ(store.size(), 2u);
  EXPECT_TRUE(build_routing_features("crypto.sign", {}, store.weights(), 0).empty());
}

TEST(PerceptronScore, NeutralDefaultsPreferAFastKnownProviderOverAnUnknownOne) {
  const RoutingPerceptron perceptron;
  const auto known = record(50, 0, 1);
  // The neutral weights take 0.3 per unit of latency, so the gap of 0.5 - 0.1 gives 0.12, the
  // difference between 0.37 and 0.25. The caller value costs 0.1 per unit, and being equal for
  // both candidates it shifts the scores without changing their order.
  const std::pair<float, float> cases[] = {{0.0f, 0.0f}, {0.5f, -0.05f}, {2.0f, -0.2f}};
  for (const auto& [caller, offset] : cases) {
    const auto fast = routing_features(6, &known, caller);
    const auto unknown = routing_features(6, nullptr, caller);
    EXPECT_NEAR(perceptron.score(fast), 0.37f + offset, 1e-6) << caller;
    EXPECT_NEAR(perceptron.score(unknown), 0.25f + offset, 1e-6) << caller;
    // The better candidate is second, so a pick that merely returned the first index would fail.
    const std::vector<FeatureVector> both{unknown, fast};
    EXPECT_EQ(perceptron.pick(both), 1u) << caller;
  }
}

TEST(PerceptronScore, PickKeepsTheEarlierOnTiesAndNeverTakesANaN) {
  const RoutingPerceptron perceptron;
  const auto unknown = routing_features(6, nullptr, 0);
  // Latency 500 / 500 = 1, full error rate and no locality put this below the unknown provider.
  const auto slow_record = record(500, 1, 0);
  const auto slow = routing_features(6, &slow_record, 0);
  auto nan = unknown;
  nan[kCallerFeature] = kNaN;
  auto huge = unknown;
  // The neutral weight for the caller value is negative, hence the sign flip.
  huge[kCallerFeature] = -kInf;  // scores +inf

  struct Case {
    const char* label;
    std::vector<FeatureVector> features;
    std::size_t pick;
  };
  // Comparisons with NaN are false, so a maximum seeded with the first candidate would stay stuck
  // on a leading NaN; the fourth row rules that out. Index 0 is also the answer for an empty list,
  // where it names no candidate, so callers must check for emptiness themselves.
  const Case cases[] = {
      {"no candidates", {}, 0},
      {"equal scores", {unknown, unknown}, 0},
      {"better later", {slow, unknown}, 1},
      {"NaN first, then a number", {nan, slow}, 1},
      {"NaN later", {slow, nan}, 0},
      {"only NaN", {nan, nan}, 0},
      {"infinite score wins", {unknown, huge}, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(perceptron.pick(c.features), c.pick) << c.label;
}

TEST(PerceptronScore, TrainedWeightsAddProductsOntoTheBias) {
  PerceptronWeights weights;
  weights.weights[6] = 2.0f;
  weights.weights[kCallerFeature] = 0.5f;
  weights.bias = 1.0f;
  const RoutingPerceptron perceptron(weights);
  // These features also carry latency 0.5 and locality 1, so the exact 5.0 depends on the
  // untouched weights adding nothing.
  const auto features = routing_features(6, nullptr, 4.0f);
  EXPECT_EQ(perceptron.score(features), 5.0f);  // 1 + 2×1 + 0.5×4
}

class ShadowSelect : public ::testing::Test {
 protected:
  // Index 1 is the perceptron's pick under the neutral defaults.
  std::vector<FeatureVector> candidates() const {
    // Latency capped at 1, error rate 0.5 and locality 0.1 make index 0 the loser. A rule index of
    // 1 therefore means agreement and 0 means disagreement in the tests below.
    const auto slow_record = record(2000, 0.5, 0.1);
    return {routing_features(6, &slow_record, 0), routing_features(6, nullptr, 0)};
  }
  // GoogleTest builds a new fixture for each test, so the counters that decide which lines are
  // logged start from zero.
  RoutingPerceptron perceptron;
  LogCapture logs{std::string(base::log_targets::kNeuralRouterPerceptron)};
};

TEST_F(ShadowSelect, CountsEveryDecisionAndEveryDisagreement) {
  const auto features = candidates();
  // The return value is the perceptron's index even when the rule chose otherwise. The bracketed
  // number in the log is the running count of decisions: the third call shows [3] although it is
  // the second disagreement.
  EXPECT_EQ(perceptron.shadow_select(1, features, "crypto.sign"), 1u);
  EXPECT_EQ(perceptron.shadow_select(0, features, "crypto.sign"), 1u);
  EXPECT_EQ(perceptron.shadow_select(0, features, "crypto.sign"), 1u);
  EXPECT_EQ(perceptron.predictions(), 3u);
  EXPECT_EQ(perceptron.disagreements(), 2u);
  EXPECT_TRUE(
      logs.has(spdlog::level::debug, "L5 perceptron shadow [1]: crypto.sign rule=1 (agree)"));
  EXPECT_TRUE(logs.has(spdlog::level::info,
                       "L5 perceptron shadow [3]: crypto.sign rule=0 nn=1 (disagree)"));
}

TEST_F(ShadowSelect, AgreementsAreLoggedForTheFirstHundredThenEveryFiveHundred) {
  const auto features = candidates();
  for (int i = 0; i < 5000; ++i) perceptron.shadow_select(1, features, "ai");
  // Decisions 1 to 100, then 500, 1000 and so on up to 5000, which makes ten more.
  EXPECT_EQ(logs.count(spdlog::level::debug, "L5 perceptron shadow ["), 100u + 10u);
  EXPECT_TRUE(logs.has(spdlog::level::debug, "L5 perceptron shadow [100]: ai rule=1 (agree)"));
  EXPECT_FALSE(logs.contains("[101]"));
  EXPECT_TRUE(logs.has(spdlog::level::debug, "L5 perceptron shadow [1500]: ai rule=1 (agree)"));
  // Milestones are a separate info line at 100, 500, 1000 and 5000, written even when nothing
  // disagreed.
  EXPECT_EQ(logs.count(spdlog::level::info, "L5 perceptron milestone ["), 4u);
  for (const char* n : {"100", "500", "1000", "5000"}) {
    EXPECT_TRUE(logs.has(spdlog::level::info, std::string("L5 perceptron milestone [") + n +
                                                  "]: 0 disagreements (0.0% divergence)"))
        << n;
  }
}

TEST_F(ShadowSelect, DisagreementsAreLoggedForTheFirstThousandThenEveryThousand) {
  const auto features = candidates();
  for (int i = 0; i < 5000; ++i) perceptron.shadow_select(0, features, "ai");
  // The first 1000, then 2000, 3000, 4000 and 5000. Disagreements are sampled more sparsely than
  // agreements afterwards: 1500 is logged for the latter but not here.
  EXPECT_EQ(logs.count(spdlog::level::info, "L5 perceptron shadow ["), 1000u + 4u);
  EXPECT_FALSE(logs.contains("[1500]"));
  EXPECT_TRUE(
      logs.has(spdlog::level::info, "L5 perceptron shadow [2000]: ai rule=0 nn=1 (disagree)"));
  EXPECT_FALSE(logs.contains("milestone [2000]"));
  EXPECT_TRUE(logs.has(spdlog::level::info,
                       "L5 perceptron milestone [5000]: 5000 disagreements (100.0% divergence)"));
  EXPECT_EQ(perceptron.disagreements(), 5000u);
}

TEST_F(ShadowSelect, MilestoneShowsTheShareOfDisagreementsWithOneDecimal) {
  const auto features = candidates();
  // The multiples of 3 from 0 to 99 number 34, and 34 of 100 decisions is 34.0%.
  for (int i = 0; i < 100; ++i) perceptron.shadow_select(i % 3 == 0 ? 0 : 1, features, "ai");
  EXPECT_TRUE(logs.has(spdlog::level::info,
                       "L5 perceptron milestone [100]: 34 disagreements (34.0% divergence)"));
  EXPECT_EQ(perceptron.shadow_select(7, {}, "ai"), 0u) << "no candidates: index 0";
}

TEST(FeaturesJson, WidensEachFeatureAndWritesNonFiniteAsNull) {
  // The braces zero the whole vector; the loop below counts on that when it expects 0.0 from
  // element 4 onwards.
  FeatureVector vector{};
  vector[0] = 0.1f;
  vector[1] = kNaN;
  vector[2] = -kInf;
  vector[3] = 1.0f;
  const std::vector<FeatureVector> features{vector};
  const auto text = json::to_text(features_to_json(features));
  // 0.1f is not exactly 0.1, and widening it to double exposes the extra digits. JSON has no form
  // for NaN or infinity, hence null.
  std::string expected = "[[0.10000000149011612,null,null,1.0";
  for (std::size_t k = 4; k < kFeatureDim; ++k) expected += ",0.0";
  EXPECT_EQ(text, expected + "]]");
}

class WeightsFile : public ::testing::Test {
 protected:
  // The loader is given the directory and appends the file name itself, so this must build the
  // same path for the expected messages to match.
  std::filesystem::path file() const { return dir.path() / kPerceptronFileName; }
  void write(const std::string& bytes) { test_env::write_file(file(), bytes); }
  // 148 is 37 floats of 4 bytes each: 36 weights and the bias.
  std::string size_warning(std::size_t length) const {
    return "perceptron weights file " + file().string() + " has " + std::to_string(length) +
           " bytes, expected 148 — using neutral defaults";
  }

  test_env::TempDir dir;
  LogCapture logs{std::string(base::log_targets::kNeuralRouterPerceptron)};
};

TEST_F(WeightsFile, ExactlyOneHundredFortyEightBytesAreReadBackAsWeightsAndBias) {
  const auto floats = trained_floats();
  write(weights_file_bytes(floats));
  const auto loaded = load_perceptron_weights(dir.path());
  EXPECT_TRUE(loaded.trained);
  for (std::size_t k = 0; k < kFeatureDim; ++k) EXPECT_EQ(loaded.weights.weights[k], floats[k]);
  EXPECT_EQ(loaded.weights.bias, 1.0f);
  // The 37 in the message includes the bias.
  EXPECT_TRUE(
      logs.has(spdlog::level::info, "perceptron: loaded 37 weights from " + file().string()));
  EXPECT_TRUE(logs.has(spdlog::level::info,
                       "perceptron: shadow mode active (trained weights, local-only inference)"));

  // Trained weights do not change the mode: loading still gives Shadow, no remote inference and
  // fresh counters.
  const auto perceptron = RoutingPerceptron::load(dir.path());
  EXPECT_EQ(perceptron.weights(), loaded.weights);
  EXPECT_EQ(perceptron.mode(), LearningMode::Shadow);
  EXPECT_FALSE(perceptron.remote_infer);
  EXPECT_EQ(perceptron.predictions(), 0u);
}

TEST_F(WeightsFile, UnusableFilesAreRefusedWithAWarningAndTheNeutralDefaultsApply) {
  auto nan_weight = trained_floats();
  nan_weight[3] = kNaN;
  auto infinite_bias = trained_floats();
  infinite_bias[kFeatureDim] = -kInf;
  // 296 bytes is exactly twice the right size, so checking for a minimum length or a multiple of 4
  // would let it through; the length has to match exactly.
  const std::string doubles(37 * 8, '\0');  // 37 values written as 64-bit floats
  const std::string json_text = R"({"weights": [0.1, 0.2], "bias": 0})";

  struct Case {
    const char* label;
    std::string bytes;
    std::string warning;
  };
  const auto valid = weights_file_bytes(trained_floats());
  const Case cases[] = {
      {"truncated", valid.substr(0, 147), size_warning(147)},
      {"one byte too many", valid + '\0', size_warning(149)},
      {"empty", "", size_warning(0)},
      {"foreign: JSON text", json_text, size_warning(json_text.size())},
      {"foreign: 64-bit floats", doubles, size_warning(296)},
      {"NaN weight", weights_file_bytes(nan_weight),
       "perceptron weights file " + file().string() +
           " holds a non-finite weight at index 3 — using neutral defaults"},
      {"infinite bias", weights_file_bytes(infinite_bias),
       "perceptron weights file " + file().string() +
           " holds a non-finite bias — using neutral defaults"},
  };
  for (const auto& c : cases) {
    // The capture is shared by the rows, and the mode line of an earlier row would otherwise
    // satisfy the check below.
    logs.clear();
    write(c.bytes);
    const auto loaded = load_perceptron_weights(dir.path());
    EXPECT_FALSE(loaded.trained) << c.label;
    // A single non-finite value discards the whole file; the finite weights beside it are not
    // kept.
    EXPECT_EQ(loaded.weights, PerceptronWeights::neutral()) << c.label;
    EXPECT_TRUE(logs.has(spdlog::level::warn, c.warning)) << c.label;
    EXPECT_TRUE(logs.has(spdlog::level::info,
                         "perceptron: shadow mode active (neutral defaults, local-only inference)"))
        << c.label;
  }
}

TEST_F(WeightsFile, AMissingFileOrDirectoryFallsBackSilently) {
  // In turn: a directory without the file, a directory that does not exist, and no directory
  // given. Having no weights is an ordinary state, so it causes no warning, unlike a file with bad
  // content.
  for (const std::optional<std::filesystem::path>& where :
       {std::optional<std::filesystem::path>(dir.path()),
        std::optional<std::filesystem::path>(dir.path() / "absent"),
        std::optional<std::filesystem::path>()}) {
    logs.clear();
    const auto loaded = load_perceptron_weights(where);
    EXPECT_FALSE(loaded.trained);
    EXPECT_EQ(loaded.weights, PerceptronWeights::neutral());
    EXPECT_EQ(logs.count(spdlog::level::warn, ""), 0u);
    EXPECT_TRUE(
        logs.has(spdlog::level::info,
                 "perceptron: shadow mode active (neutral defaults, local-only inference)"));
  }
  // This counts as a missing file, not as one of the wrong size.
  std::filesystem::create_directory(file());  // a directory where the file should be
  EXPECT_FALSE(load_perceptron_weights(dir.path()).trained);
  EXPECT_EQ(logs.count(spdlog::level::warn, ""), 0u);
}

TEST_F(WeightsFile, TheServerPerceptronReadsTheFileInTheDataDirectory) {
  test_env::EnvScope env;
  // Home and the XDG directories point into the temporary directory, so the user's real data
  // cannot be read. Each XDG directory is named after its variable, which is why XDG_DATA_HOME
  // appears as a path component below.
  env.set("HOME", dir.path().string());
  for (const char* name :
       {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
    env.set(name, (dir.path() / name).string());
  }
  env.set("XDG_RUNTIME_DIR", (dir.path() / "run").string());
  env.unset("HALVEX_SOCKET_DIR");
  test_env::write_file(dir.path() / "XDG_DATA_HOME" / "halvex" / kPerceptronFileName,
                       weights_file_bytes(trained_floats()));
  const auto perceptron = RoutingPerceptron::from_system_paths();
  EXPECT_EQ(perceptron.weights().bias, 1.0f);
  EXPECT_EQ(perceptron.weights().weights[0], -2.0f);
}

TEST(LearningModeNames, AreWrittenByTheirVariantNames) {
  EXPECT_EQ(to_string(LearningMode::Shadow), "Shadow");
  EXPECT_EQ(to_string(LearningMode::EpsilonGreedy), "EpsilonGreedy");
  EXPECT_EQ(to_string(LearningMode::Graduated), "Graduated");
}

}  // namespace
}  // namespace halvex::learned_routing
