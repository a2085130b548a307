#include "handlers/announce/announce_handlers.hpp"

#include "base/asio/loop_turns.hpp"
#include "base/debug_form.hpp"
#include "base/json/write.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "core/method_gate/verifier.hpp"
#include "host/signal_graphs.hpp"
#include "routing/capability_translation/registry_bound.hpp"
#include "routing/learned_routing/provider_weight.hpp"
#include "routing/learned_routing/weight_store.hpp"
#include "routing/neural_router/registry_bound.hpp"
#include "types/announcement.hpp"
#include "types/endpoint.hpp"
#include "types/registry_records.hpp"

#include <boost/json/array.hpp>

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace halvex::announce_handlers {

namespace bj = boost::json;
using base::ErrorChain;

namespace {

std::shared_ptr<spdlog::logger> logger() {
  return base::module_logger(base::log_targets::kHandlersAnnounce);
}

// `["tower", "node"]`, as the tier log line shows the joined tiers.
std::string tier_list_text(const std::vector<std::string>& tiers) {
  std::string out = "[";
  for (std::size_t i = 0; i < tiers.size(); ++i) {
    if (i > 0) out += ", ";
    out += base::debug_quoted(tiers[i]);
  }
  out += "]";
  return out;
}

// The text before the first ".", or none when there is no ".".
std::optional<std::string_view> domain_of(std::string_view name) {
  const auto dot = name.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  return name.substr(0, dot);
}

bool kavrel_flag(const capability_translation::TranslationRegistry& registry,
                 std::optional<std::string_view> domain) {
  if (!domain) return false;
  const auto& flags = registry.kavrel_domains();
  const auto found = flags.find(std::string(*domain));
  return found != flags.end() && found->second;
}

// One translation to be made: semantic name → the vantle's own method.
struct Translation {
  std::string semantic;
  std::string method;
};

// Steps of one announcement that write the weight store: the members whose value is a number,
// in the given order, each member's change marked for the store's file while the lock is held
// and its line logged after it. The lock is taken once per turn of the loop, not once per
// member, and the loop serves what else waits between turns.
template <class Apply, class LogLine>
boost::asio::awaitable<void> update_weights(neural_router::NeuralRouter& router,
                                            const std::string& vantle,
                                            const std::vector<const bj::key_value_pair*>& members,
                                            Apply apply, LogLine log_line) {
  std::vector<std::pair<std::string_view, double>> numbers;
  numbers.reserve(members.size());
  for (const auto* member : members) {
    if (member->value().is_number()) {
      numbers.emplace_back(member->key(), member->value().to_number<double>());
    }
  }
  for (std::size_t begin = 0; begin < numbers.size(); begin += base::kEntriesPerTurn) {
    const std::size_t end = std::min(numbers.size(), begin + base::kEntriesPerTurn);
    router.update_routing_weights([&](learned_routing::RoutingWeightStore& store) {
      for (std::size_t i = begin; i < end; ++i) {
        const auto& [capability, value] = numbers[i];
        apply(store.entry(capability, vantle), value);
        store.persist(capability, vantle);
      }
    });
    for (std::size_t i = begin; i < end; ++i) log_line(numbers[i].first, numbers[i].second);
    if (end < numbers.size()) co_await base::yield_to_loop();
  }
}

// The refusal of an announcement whose capabilities (its own and its methods' domains) or
// translations (its methods and mappings) would take a registry past its bound; none otherwise.
std::optional<std::string> refusal_past_bounds(const AnnounceHandlers& handlers,
                                               const types::VantleAnnouncement& announcement) {
  std::vector<std::string> capabilities = announcement.capabilities;
  std::vector<std::string> semantic_names = announcement.methods;
  std::vector<std::string> mapped_methods;
  for (const auto& method : announcement.methods) {
    if (const auto domain = domain_of(method)) capabilities.emplace_back(*domain);
  }
  if (announcement.semantic_mappings && announcement.semantic_mappings->is_object()) {
    for (const auto& member : announcement.semantic_mappings->get_object()) {
      if (!member.value().is_string()) continue;
      semantic_names.emplace_back(member.key());
      mapped_methods.emplace_back(member.value().get_string());
    }
  }
  // Each text an entry keeps has its bound, so that full registries stay within a known size.
  const types::RegisteredText texts[] = {
      {"vantle", announcement.vantle},
      {"socket", announcement.socket, types::kMaxRegisteredEndpointBytes}};
  const std::size_t methods = announcement.methods.size();
  if (auto refused = types::oversized_text_refusal(texts)) return refused;
  if (auto refused = types::oversized_text_refusal("capability", announcement.capabilities)) {
    return refused;
  }
  if (auto refused = types::oversized_text_refusal(
          "method", std::span<const std::string>(semantic_names).first(methods))) {
    return refused;
  }
  if (auto refused = types::oversized_text_refusal(
          "semantic name", std::span<const std::string>(semantic_names).subspan(methods))) {
    return refused;
  }
  if (auto refused = types::oversized_text_refusal("method", mapped_methods)) return refused;
  if (auto refused = neural_router::registry_bound_refusal(*handlers.router, announcement.vantle,
                                                           capabilities)) {
    return refused;
  }
  return handlers.translations->read(
      [&](const capability_translation::TranslationRegistry& registry) {
        return capability_translation::translation_bound_refusal(registry, semantic_names);
      });
}

}  // namespace

TokenVerification ionic_token_verification() {
  return [](std::filesystem::path socket, std::string token) {
    return core::method_gate::verify_ionic_token(std::move(socket), std::move(token));
  };
}

bj::value AnnounceResult::to_json() const {
  bj::array tiers;
  tiers.reserve(signal_tiers_joined.size());
  for (const auto& tier : signal_tiers_joined) tiers.emplace_back(tier);
  bj::object out;
  out["attestation_verified"] = attestation_verified;
  out["capabilities_registered"] = capabilities_registered;
  out["methods_registered"] = methods_registered;
  out["signal_tiers_joined"] = std::move(tiers);
  out["vantle"] = vantle;
  return out;
}

std::vector<std::string> announce_collect_tiers(const std::vector<std::string>& tiers) {
  std::vector<std::string> joined;
  for (const auto& tier : tiers) {
    if (host::is_signal_tier(tier)) joined.push_back(tier);
  }
  return joined;
}

boost::asio::awaitable<base::Result<bj::value>> handle_vantle_announce(
    const AnnounceHandlers& handlers, json::Document params) {
  if (params.value.is_null()) co_return ErrorChain::because("Missing parameters");
  const json::RepeatedMembers repeats(params);
  auto read = types::read_vantle_announcement(params.value, &repeats);
  if (!read) {
    co_return ErrorChain::because(read.error().message).context("Invalid vantle.announce payload");
  }
  const types::VantleAnnouncement announcement = std::move(*read);
  const std::string& name = announcement.vantle;
  const std::string& socket = announcement.socket;
  const auto log = logger();
  log->info("Vantle announcement: {} at {} ({} capabilities, {} methods, {} signal tiers)", name,
            socket, announcement.capabilities.size(), announcement.methods.size(),
            announcement.signal_tiers.size());

  // Announcements are open to every client: what would take a registry past its bound is
  // refused before anything is registered, while what is registered already may always move.
  if (auto refused = refusal_past_bounds(handlers, announcement)) {
    co_return ErrorChain::because(std::move(*refused));
  }

  auto parsed = types::TransportEndpoint::parse(socket);
  const types::TransportEndpoint endpoint =
      parsed ? std::move(*parsed) : types::TransportEndpoint(types::UnixSocket{socket});
  // Asked before the lifecycle record is made: the registry would refuse the entries after it.
  if (auto refused = handlers.router->registration_refusal(name, endpoint)) {
    co_return ErrorChain::because(std::move(*refused));
  }

  // The pid is passed on as reported: the lifecycle manager records it as named by someone else
  // and signals it only after its own check of who listens on the socket.
  bj::object registration;
  registration["name"] = name;
  registration["pid"] = announcement.pid ? bj::value(*announcement.pid) : bj::value(nullptr);
  registration["socket_path"] = socket;
  base::Result<bj::value> registered = ErrorChain::because("No lifecycle manager");
  if (handlers.lifecycle_register) {
    auto registering = handlers.lifecycle_register(std::move(registration));
    registered = co_await std::move(registering);
  }
  if (!registered) {
    log->warn("Lifecycle registration failed for {}: {} (continuing with capability registration)",
              name, registered.error().message());
  }

  AnnounceResult result;
  result.vantle = name;
  auto& router = *handlers.router;
  // The capabilities, then the domains of the methods that the vantle did not announce as
  // capabilities, registered as one batch (one copy of the router's registry for the whole
  // announcement), before the translations are made, so that the translation registry is written
  // once, without an await inside, and no lock is ever held across the router's registry.
  std::vector<types::CapabilityRegistration> registrations;
  registrations.reserve(announcement.capabilities.size());
  for (const auto& capability : announcement.capabilities) {
    registrations.push_back({capability, name, endpoint, std::string(kAnnounceSource)});
  }
  const std::unordered_set<std::string_view> announced(announcement.capabilities.begin(),
                                                       announcement.capabilities.end());
  std::vector<Translation> translations;
  for (const auto& method : announcement.methods) {
    const auto domain = domain_of(method);
    if (!domain) continue;
    if (!announced.contains(*domain)) {
      registrations.push_back({std::string(*domain), name, endpoint, std::string(kAnnounceSource)});
    }
    translations.push_back({method, method});
  }
  co_await router.register_capabilities(std::move(registrations));
  result.capabilities_registered = announcement.capabilities.size();
  if (log->should_log(spdlog::level::debug)) {
    base::LoopTurns turns;
    for (const auto& capability : announcement.capabilities) {
      log->debug("  Registered capability: {} -> {}", capability, name);
      if (turns.due()) co_await base::yield_to_loop();
    }
  }
  result.methods_registered += translations.size();
  // Mappings come after the methods, so a mapping of a method's own name replaces its
  // translation.
  if (announcement.semantic_mappings && announcement.semantic_mappings->is_object()) {
    // In name order: a client's member order must not decide which of two registrations of one
    // name is the later.
    for (const auto* member : json::members_by_key(announcement.semantic_mappings->get_object())) {
      const auto* method = member->value().if_string();
      if (method == nullptr) continue;
      translations.push_back({std::string(member->key()), std::string(*method)});
      ++result.methods_registered;
    }
  }
  if (!translations.empty()) {
    handlers.translations->write([&](capability_translation::TranslationRegistry& registry) {
      for (const auto& translation : translations) {
        const bool kavrel = kavrel_flag(registry, domain_of(translation.semantic));
        registry.register_translation(translation.semantic, name, translation.method, socket,
                                      std::nullopt, kavrel);
      }
    });
  }

  result.signal_tiers_joined = announce_collect_tiers(announcement.signal_tiers);
  if (!result.signal_tiers_joined.empty()) {
    log->info("  {} joins signal tiers: {}", name, tier_list_text(result.signal_tiers_joined));
  }

  if (announcement.cost_hints && announcement.cost_hints->is_object()) {
    const auto members = json::members_by_key(announcement.cost_hints->get_object());
    const auto set_cost = [](learned_routing::ProviderWeight& weight, double cost) {
      weight.cost_hint = cost;
    };
    const auto log_cost = [&](std::string_view capability, double cost) {
      log->debug("  Routing weight: {}.{} cost_hint={}", name, capability, cost);
    };
    co_await update_weights(router, name, members, set_cost, log_cost);  // g++12 temps
  }
  if (announcement.latency_estimates && announcement.latency_estimates->is_object()) {
    const auto members = json::members_by_key(announcement.latency_estimates->get_object());
    // An estimate says the vantle expects to serve the capability, not how fast: every estimate
    // gives the same mild preference.
    const auto set_affinity = [](learned_routing::ProviderWeight& weight, double) {
      weight.affinity = 0.6;
    };
    const auto log_latency = [&](std::string_view capability, double latency) {
      log->debug("  Routing weight: {}.{} latency_estimate={}ms", name, capability, latency);
    };
    co_await update_weights(router, name, members, set_affinity, log_latency);  // g++12 temps
  }

  // The token itself is never logged.
  if (announcement.attestation) {
    if (!handlers.security_socket || !handlers.verify_token) {
      log->debug("  Attestation present for {} but Ferrox unavailable — skipping verification",
                 name);
    } else {
      auto verifying = handlers.verify_token(*handlers.security_socket, *announcement.attestation);
      const auto claims = co_await std::move(verifying);
      if (claims) {
        log->info("  Attestation verified for {} via Ferrox", name);
        result.attestation_verified = true;
      } else {
        log->warn(
            "  Attestation FAILED verification for {} — accepting registration but marking "
            "unverified",
            name);
      }
    }
  }

  co_return result.to_json();
}

}  // namespace halvex::announce_handlers
