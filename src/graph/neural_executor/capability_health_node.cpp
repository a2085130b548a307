/*
 * Asks a set of vantles, one after another, whether they answer "health.check", and sums the
 * replies up in one JSON object. The candidate names come from the node's vantle selector and the
 * socket paths from the run's context. Each name ends in one of three ways: passed, failed, or
 * left out because its socket file is not there. The verdict is drawn from the two lists once the
 * loop is done.
 */
#include "graph/neural_executor/capability_health_node.hpp"

#include "graph/neural_executor/file_metadata.hpp"
#include "graph/neural_executor/node_params.hpp"

#include "base/debug_form.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "core/secure_channel/atomic_client.hpp"
#include "core/socket_discovery/capability_domains.hpp"
#include "host/default_provider.hpp"
#include "host/family_id.hpp"
#include "types/vantles.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace halvex::neural_executor {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using core::secure_channel::AtomicClient;

std::shared_ptr<spdlog::logger> capability_health_node_logger() {
  return base::module_logger(base::log_targets::kCapabilityHandlersHealth);
}

// No selector means the core vantles, while a selector without a capability gives an empty list,
// so that node checks nothing and reports healthy as false.
std::vector<std::string> candidates_of(const neural_graph::GraphNode& node) {
  if (!node.vantle) return core::socket_discovery::core_vantle_names();
  if (!node.vantle->by_capability) return {};
  const auto provider =
      host::default_provider(types::Capability::from_name(*node.vantle->by_capability));
  if (!provider) return {};
  return {std::string(*provider)};
}

// ["a", "b"]
std::string quoted_array(const bj::array& names) {
  // The size test tells the first name from later ones, because the text is just "[" until a name
  // is added; an empty array gives "[]". Elements must be strings, which get_string has as its
  // precondition.
  std::string out = "[";
  for (const bj::value& name : names) {
    if (out.size() > 1) out += ", ";
    out += base::debug_quoted(name.get_string());
  }
  out += ']';
  return out;
}

}  // namespace

asio::awaitable<base::Result<bj::value>> execute_health_check_capability_node(
    const neural_graph::GraphNode& node, const ExecutionContext& context) {
  const auto log = capability_health_node_logger();
  log->info("🏥 Health check for capability-based deployment");
  if (!node.operation) co_return base::ErrorChain::because("Missing operation");
  const bj::object& params = node.operation->params;
  log->debug("   Health check params: {}", bj::serialize(masked_for_log(params)));

  // A "family_id" that is not text, such as 42, is passed over like a missing one. The id only
  // goes into the output; the socket paths below are assigned by the context.
  const bj::value* given_family = params.if_contains("family_id");
  const std::string family_id = given_family != nullptr && given_family->is_string()
                                    ? std::string(given_family->get_string())
                                    : host::discover_family_id();

  bj::array passed;
  bj::array failed;
  for (const std::string& name : candidates_of(node)) {
    auto assigned = context.socket_path_for(name);
    // A name the context refuses counts as a failure, unlike an absent socket, which counts as
    // nothing.
    if (!assigned) {
      log->warn("   ⚠️  {}", assigned.error().message());
      failed.emplace_back(name);
      continue;
    }
    const std::string socket_path = std::move(*assigned);
    if (!path_metadata_readable_now(socket_path)) {
      log->debug("   ⏸️  {} - socket not found", name);
      continue;
    }
    // The limit holds for each call, so one silent candidate can take about 60 s over its two
    // tries, and later candidates wait for it.
    const AtomicClient client =
        AtomicClient::unix(socket_path).with_timeout(kCapabilityHealthCallTimeout);
    // A vantle that takes only the secure channel refuses the plain call; the second try reaches
    // it there.
    auto answered = co_await client.call("health.check", bj::object());
    // The second reply replaces the first, so the warning below shows the error of the secure
    // call.
    if (!answered) answered = co_await client.call_secure("health.check", bj::object());
    if (!answered) {
      log->warn("   ⚠️  {} @ {} - RPC failed: {}", name, socket_path,
                answered.error().message());
      failed.emplace_back(name);
      continue;
    }
    log->info("   ✅ {} @ {} - healthy", name, socket_path);
    passed.emplace_back(name);
  }

  bool healthy = false;
  // One failure outweighs any number of passes: four passed and one failed is unhealthy.
  if (!failed.empty()) {
    log->warn("   ⚠️  Some health checks failed: {}", quoted_array(failed));
  } else if (!passed.empty()) {
    log->info("   ✅ All health checks passed ({} checks)", passed.size());
    healthy = true;
  } else {
    log->info("   ⏸️  No vantles running to check");
  }

  bj::object output;
  output["checks_failed"] = std::move(failed);
  output["checks_passed"] = std::move(passed);
  output["family_id"] = family_id;
  output["healthy"] = healthy;
  // Counted from the output because both arrays were moved into it. With one pass, one failure and
  // one absent socket the total is 2.
  output["total_checks"] = static_cast<std::uint64_t>(output["checks_failed"].as_array().size() +
                                                      output["checks_passed"].as_array().size());
  co_return bj::value(std::move(output));
}

}  // namespace halvex::neural_executor
