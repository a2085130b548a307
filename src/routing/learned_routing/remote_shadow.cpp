/*
 * Compares a routing pick already made locally with the pick a remote scorer would make from the
 * same feature vectors, and logs where they differ. mlp_infer_shadow drives the path: it builds
 * the request params, awaits one call, turns the reply into an index and compares that index with
 * the local one. The helpers for params and picks do no I/O and keep no state. A failed call or a
 * reply without scores ends the coroutine early with a debug line.
 */
#include "routing/learned_routing/remote_shadow.hpp"

#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "core/secure_channel/atomic_client.hpp"

#include <spdlog/spdlog.h>

#include <limits>
#include <utility>

namespace halvex::learned_routing {
namespace {

std::shared_ptr<spdlog::logger> remote_shadow_logger() {
  return base::module_logger(base::log_targets::kNeuralRouterPerceptron);
}

// Divergences are logged for every one of the first decisions and then at multiples of the
// stride, the same cadence as the perceptron's own agreement lines.
constexpr std::uint64_t kLogEveryDivergenceUpTo = 100;
constexpr std::uint64_t kDivergenceLogStride = 500;

// A JSON number may be held as a double, a signed or an unsigned integer, and the getters do not
// convert between them, so a score sent as 1 needs its own branch. Anything else still yields a
// value, which keeps each index aligned with its candidate.
double score_of(const boost::json::value& element) {
  if (element.is_double()) return element.get_double();
  if (element.is_int64()) return static_cast<double>(element.get_int64());
  if (element.is_uint64()) return static_cast<double>(element.get_uint64());
  return -std::numeric_limits<double>::infinity();
}

}  // namespace

boost::json::object mlp_infer_params(std::span<const FeatureVector> features) {
  boost::json::object args;
  args["features"] = features_to_json(features);
  args["mode"] = "routing_perceptron";
  boost::json::object params;
  params["args"] = std::move(args);
  params["capability"] = "ml";
  params["operation"] = "mlp_infer";
  return params;
}

// For [0.4, 0.9, 0.9] the pick moves to 1 and then to 2, so the last of equal scores wins. [null,
// null] gives 1, since minus infinity is not less than itself.
std::size_t remote_pick(const boost::json::array& scores) {
  std::size_t best = 0;
  if (scores.empty()) return best;
  double best_score = score_of(scores[0]);
  for (std::size_t i = 1; i < scores.size(); ++i) {
    const double candidate = score_of(scores[i]);
    // Not "less than" moves the pick: greater or equal, and a NaN on either side.
    if (!(candidate < best_score)) {
      best = i;
      best_score = candidate;
    }
  }
  return best;
}

std::optional<std::size_t> remote_pick_from_result(const boost::json::value& result) {
  const auto* object = result.if_object();
  if (object == nullptr) return std::nullopt;
  const auto* scores = object->if_contains("scores");
  if (scores == nullptr || !scores->is_array()) return std::nullopt;
  return remote_pick(scores->get_array());
}

// The strings and the vector are taken by value so that the coroutine frame owns them across the
// suspension. `predictions` is a reference read after the await, so the counter must still exist
// when the reply arrives.
boost::asio::awaitable<void> mlp_infer_shadow(std::string endpoint,
                                              std::vector<FeatureVector> features,
                                              std::size_t local_pick,
                                              const std::atomic<std::uint64_t>& predictions,
                                              std::string capability,
                                              std::chrono::nanoseconds timeout) {
  const auto client =
      core::secure_channel::AtomicClient::unix(std::move(endpoint)).with_timeout(timeout);
  boost::json::value params = mlp_infer_params(features);
  std::string method = "capability.call";
  const auto reply = co_await client.call(std::move(method), std::move(params));
  if (!reply) {
    remote_shadow_logger()->debug("ml.mlp_infer shadow call failed for {}: {}", capability,
                                  reply.error().message());
    co_return;
  }
  const auto remote = remote_pick_from_result(*reply);
  if (!remote) {
    remote_shadow_logger()->debug("ml.mlp_infer: no scores in response for {}", capability);
    co_return;
  }
  if (*remote == local_pick) co_return;
  const std::uint64_t n = predictions.load();
  // The number counts decisions, not divergences: one at decision 100 or 1500 is logged, one at
  // 101 is dropped silently.
  if (n <= kLogEveryDivergenceUpTo || n % kDivergenceLogStride == 0) {
    remote_shadow_logger()->info("L5 remote shadow [{}]: {} local={} remote={} (diverge)", n,
                                 capability, local_pick, *remote);
  }
}

}  // namespace halvex::learned_routing
