/*
 * Answers the list, schema and dispatch methods of the signals. Listing and reading the schema
 * hand their blocking file work to the blocking pool and await it. Dispatch turns the params into
 * a tier and a name, checks both against the known tiers and the signals directory, then builds a
 * graph request and awaits the server's graph handler with it. The params are taken by value and
 * live in the coroutine, but the SignalHandlers come by reference and must outlive each call.
 */
#include "base/asio/blocking.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/unicode_text.hpp"
#include "handlers/signal/signal_handlers.hpp"
#include "host/signal_graphs.hpp"

#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

namespace halvex::signal_handlers {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace bj = boost::json;
using base::ErrorChain;

namespace {

std::shared_ptr<spdlog::logger> logger() {
  return base::module_logger(base::log_targets::kHandlersSignal);
}

bj::array tier_names() {
  bj::array tiers;
  for (const auto tier : host::kSignalTiers) tiers.emplace_back(tier);
  return tiers;
}

// ["tower", "node", "nest", "meta", "braid"]
std::string tier_list_text() {
  std::string text = "[";
  for (const auto tier : host::kSignalTiers) {
    // The text starts as "[" alone, so a size above 1 means a tier is already in it and a comma is
    // due.
    if (text.size() > 1) text += ", ";
    text.append("\"").append(tier).append("\"");
  }
  return text + "]";
}

// A null object, an absent key and a value that is not a string all give null, so callers cannot
// tell them apart. The pointer reaches into the object and is good only while that object stays
// alive and unchanged.
const bj::string* string_member(const bj::object* object, std::string_view key) {
  if (object == nullptr) return nullptr;
  const bj::value* member = object->if_contains(key);
  return member ? member->if_string() : nullptr;
}

// The two halves as the caller gave them, not yet checked: the tier may be unknown and either half
// may be empty.
struct SignalName {
  std::string tier;
  std::string name;
};

// A string "signal" wins; otherwise "tier" with "operation" or else "signal_name".
base::Result<SignalName> resolve_signal(const bj::value& params) {
  // Params that are not an object, such as an array, give null here and end in the "Missing 'tier'
  // or 'signal' field" failure.
  const bj::object* object = params.if_object();
  if (const bj::string* signal = string_member(object, "signal")) {
    const std::string_view text = *signal;
    // The first dot splits, so "nest.a.b" gives the tier "nest" and the name "a.b", while ".x"
    // gives an empty tier that passes here and is left to the tier check in dispatch.
    const auto dot = text.find('.');
    if (dot == std::string_view::npos) {
      return ErrorChain::because(fmt::format("signal must be 'tier.name' format, got: {}", text));
    }
    return SignalName{std::string(text.substr(0, dot)), std::string(text.substr(dot + 1))};
  }
  const bj::string* tier = string_member(object, "tier");
  if (tier == nullptr) return ErrorChain::because("Missing 'tier' or 'signal' field");
  const bj::string* name = string_member(object, "operation");
  // An "operation" that is not a string counts as absent and lets "signal_name" step in; an empty
  // string does not.
  if (name == nullptr) name = string_member(object, "signal_name");
  if (name == nullptr) return ErrorChain::because("Missing 'operation' or 'signal_name' field");
  return SignalName{std::string(*tier), std::string(*name)};
}

}  // namespace

asio::awaitable<base::Result<bj::value>> handle_signal_list(const SignalHandlers& handlers,
                                                            bj::value) {
  // Only a reference to the directory goes to the pool; the awaiting coroutine does not copy the
  // path.
  auto scan = [&graphs_dir = handlers.graphs_dir] { return scan_signal_graphs(graphs_dir); };
  const auto entries = co_await base::on_blocking_pool(std::move(scan));
  co_return bj::value(bj::object{
      {"count", entries.size()}, {"signals", signal_rows(entries)}, {"tiers", tier_names()}});
}

asio::awaitable<base::Result<bj::value>> handle_signal_schema(const SignalHandlers& handlers,
                                                              bj::value) {
  auto read = [&graphs_dir = handlers.graphs_dir] {
    return read_signal_tools_document(graphs_dir);
  };
  co_return co_await base::on_blocking_pool(std::move(read));
}

asio::awaitable<base::Result<bj::value>> handle_signal_dispatch(const SignalHandlers& handlers,
                                                                bj::value params) {
  // Only null counts as missing; an empty object goes on and fails for its missing field.
  if (params.is_null()) co_return ErrorChain::because("Missing parameters");
  auto resolved = resolve_signal(params);
  if (!resolved) co_return std::move(resolved).error();
  const std::string tier = std::move(resolved->tier);
  const std::string name = std::move(resolved->name);
  if (!host::is_signal_tier(tier)) {
    co_return ErrorChain::because(
        fmt::format("Unknown signal tier '{}'. Valid: {}", tier, tier_list_text()));
  }

  // A signal graph is a file directly inside the signals directory, so a name holding "/" is
  // never looked for: no signal reaches a path outside it. Nor is one holding NUL, which names no
  // file at all.
  bool found = false;
  if (host::may_name_signal_file(name)) {
    // The references to tier and name stay good because both live in this coroutine, which is
    // suspended until the look is done.
    auto look = [&] { return host::signal_graph_exists(handlers.graphs_dir, tier, name); };
    found = co_await base::on_blocking_pool(std::move(look));
  }
  if (!found) {
    const auto path = host::signal_graph_path(handlers.graphs_dir, tier, name);
    co_return ErrorChain::because(fmt::format("Signal graph not found: {}.{} (expected at {})",
                                              tier, name, base::utf8_lossy(path.native())));
  }

  // The id joins the halves with "_" and carries no extension: "tower.mesh_join" becomes
  // "signals/tower_mesh_join".
  const std::string graph_id = fmt::format("signals/{}_{}", tier, name);
  logger()->info("⚡ Signal dispatch: {}.{} → {}", tier, name, graph_id);

  // Without a "params" member the signal gets an empty object; a given one is copied whatever its
  // type, null included.
  bj::value signal_params = bj::object();
  if (const bj::object* object = params.if_object()) {
    if (const bj::value* given = object->if_contains("params")) signal_params = *given;
  }
  bj::object env;
  // Read before signal_params is moved into the request below, since the gate points into it. The
  // other params reach the graph only through "signal_context".
  if (const bj::string* gate = string_member(signal_params.if_object(), "remote_gate")) {
    env.emplace("remote_gate", *gate);
  }
  bj::object execution_params{
      {"env", std::move(env)},
      {"family_id", handlers.family_id},
      {"graph_id", graph_id},
      {"signal_context", bj::object{{"metrics_namespace", fmt::format("signal:{}.{}", tier, name)},
                                    {"params", std::move(signal_params)},
                                    {"signal", name},
                                    {"tier", tier}}}};
  // Tested after the lookup, so an unknown signal is reported as such even where no graph handler
  // is bound.
  if (!handlers.execute_graph) co_return ErrorChain::because("No graph handler to run signals");
  bj::value request(std::move(execution_params));
  auto execution = co_await handlers.execute_graph(std::move(request));  // g++12 temps
  if (!execution) co_return std::move(execution).error();
  logger()->debug("⚡ Signal {}.{} dispatched as graph {}", tier, name, graph_id);
  co_return bj::value(bj::object{{"execution", std::move(*execution)},
                                 {"graph_id", graph_id},
                                 {"signal", fmt::format("{}.{}", tier, name)}});
}

}  // namespace halvex::signal_handlers
