/*
 * Takes registrations of capabilities, methods and gates from clients and writes them into three
 * shared tables: the router's registry, the translation registry and the gate registry. A request
 * is read into owned texts, checked for size, text length and endpoint, and checked against the
 * bounds of the tables it will grow, before the matching write. Where a request touches both the
 * router and the translations, the router goes first, so a refused registration adds no
 * translations. The gate and translation tables are reached through read and write callbacks, and
 * work that must be seen as one step sits inside one callback. Refusals are passed as optional
 * errors, where an empty optional means the request may go on.
 */
#include "handlers/capability/registration.hpp"

#include "base/json/values.hpp"
#include "base/json/write.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "routing/neural_router/router.hpp"
#include "types/endpoint.hpp"
#include "types/registry_records.hpp"

#include <boost/json/object.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace halvex::capability_handlers {

namespace bj = boost::json;

namespace {

// The source labels for requests without a text "source". A "source" of another type counts as
// absent and gets the default too.
constexpr std::string_view kRouteRegisterSource = "route.register";
constexpr std::string_view kMethodRegisterSource = "method.register";
constexpr std::string_view kCapabilityRegisterSource = "manual";

base::ErrorChain failure(std::string text) { return base::ErrorChain::because(std::move(text)); }

// A text member of params; params that are not an object have no members, and a member of
// another type counts as absent.
std::optional<std::string> owned_text_member(const bj::value& params, std::string_view name) {
  // The text is copied, so the result does not depend on params staying alive. An empty string is
  // a present value, and so passes the handlers' "Missing" checks.
  const auto* members = params.if_object();
  if (members == nullptr) return std::nullopt;
  const auto* member = members->if_contains(name);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return std::string(member->get_string());
}

// Borrows from `params`: the pointer is good as long as params is alive and unchanged. An absent
// member and one of another type both give null, hence the callers' wording "Missing or invalid".
const bj::array* array_member(const bj::value& params, std::string_view name) {
  const auto* members = params.if_object();
  if (members == nullptr) return nullptr;
  const auto* member = members->if_contains(name);
  return member == nullptr ? nullptr : member->if_array();
}

// The array's size against the per-request bound, checked before any element is looked at.
std::optional<base::ErrorChain> refuse_oversized(std::string_view name, std::size_t size) {
  // The bound is inclusive: exactly kMaxRegistrationItems entries pass, one more is refused.
  if (size <= kMaxRegistrationItems) return std::nullopt;
  return failure(fmt::format("'{}' has {} entries; at most {} are accepted in one request", name,
                             size, kMaxRegistrationItems));
}

// Refuses texts longer than a registry entry keeps, before anything is registered.
std::optional<base::ErrorChain> refuse_long_texts(std::span<const types::RegisteredText> texts) {
  // The shared check gives back the refusal as plain text; this wraps it as the error type the
  // handlers return.
  auto refusal = types::oversized_text_refusal(texts);
  if (!refusal) return std::nullopt;
  return failure(std::move(*refusal));
}
// The list form of refuse_long_texts: one label stands for the whole list, so callers need not
// build a RegisteredText for each name.
std::optional<base::ErrorChain> refuse_long_names(std::string_view what,
                                                  const std::vector<std::string>& names) {
  auto refusal = types::oversized_text_refusal(what, names);
  if (!refusal) return std::nullopt;
  return failure(std::move(*refusal));
}

// Refuses a registration that would take the router's registry past its bound.
std::optional<base::ErrorChain> refuse_past_registry_bound(
    const neural_router::NeuralRouter& router, std::string_view vantle,
    const std::vector<std::string>& capabilities) {
  // This only looks and reserves nothing. The registration is a later, separate step, so the
  // callers still examine the refusals that register_capabilities returns.
  auto refusal = neural_router::registry_bound_refusal(router, vantle, capabilities);
  if (!refusal) return std::nullopt;
  return failure(std::move(*refusal));
}

// The same for the translation registry.
std::optional<base::ErrorChain> refuse_past_translation_bound(
    const capability_translation::SharedTranslationRegistry& translations,
    const std::vector<std::string>& semantic_names) {
  // The look happens inside a read callback and the write comes later in another one, so this
  // answers for the registry as it is at this moment.
  auto refusal =
      translations.read([&](const capability_translation::TranslationRegistry& registry) {
        return capability_translation::translation_bound_refusal(registry, semantic_names);
      });
  if (!refusal) return std::nullopt;
  return failure(std::move(*refusal));
}

// Always returns a filled optional, which is why handle_gate_register may dereference it without a
// check. The optional type lets the gate callback of route.register return it directly.
std::optional<base::ErrorChain> refuse_new_gate(std::string_view gate) {
  return failure(fmt::format("Gate registry is full (at most {} gates); gate '{}' refused",
                             kMaxRemoteGates, gate));
}

// One (domain, its operations in request order) per domain, in the order domains first appear.
using MethodGroups = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Groups "domain.operation" texts by domain, splitting at the first "."; texts without a
// non-empty domain and operation are skipped. Fails on the first element that is not a text.
base::Result<MethodGroups> group_methods(const bj::array& methods) {
  // The vector keeps the order in which domains first appear, which a hash map would lose; `index`
  // only maps a domain to its position there. For example "a.x", "b.y", "a.z.w" give a with x and
  // z.w, then b with y.
  MethodGroups groups;
  std::unordered_map<std::string, std::size_t> index;
  for (const auto& element : methods) {
    // One element of another type fails the whole list, also when good methods came before it.
    // Nothing is registered at this stage, so nothing has to be undone.
    if (!element.is_string()) {
      return failure(
          fmt::format("Each method must be a string, got: {}", halvex::json::to_text(element)));
    }
    const std::string_view method = element.get_string();
    const auto dot = method.find('.');
    // Skips texts such as "ping" (no dot), ".x" (no domain) and "a." (no operation).
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == method.size()) continue;
    std::string domain(method.substr(0, dot));
    // groups.size() is the position a new group is about to take. For a known domain try_emplace
    // changes nothing and `slot` holds the earlier position. The map copies the key, so `domain`
    // can still be moved into the group below.
    const auto [slot, added] = index.try_emplace(domain, groups.size());
    if (added) groups.emplace_back(std::move(domain), std::vector<std::string>{});
    // Repeats are kept: "a.x" given twice leaves x twice in the group.
    groups[slot->second].second.emplace_back(method.substr(dot + 1));
  }
  return groups;
}

}  // namespace

// Builds one object with endpoint and gate name per entry, in the registry's own order. It walks
// the live entries, so a caller has to keep the registry from changing meanwhile, as
// handle_gate_list does by calling it inside its read callback.
bj::array collect_registered_names(const capability_call::GateRegistry& gates) {
  bj::array listed;
  listed.reserve(gates.size());
  for (const auto& [name, endpoint] : gates.entries()) {
    bj::object gate;
    gate["endpoint"] = endpoint.to_uri();
    gate["gate"] = name;
    listed.emplace_back(std::move(gate));
  }
  return listed;
}

// Registers a list of capabilities for one vantle at one transport endpoint, and can introduce the
// gate it sits on. "vantle", "transport" and a non-empty "capabilities" array are required; "gate"
// and "source" are optional. The checks on lengths, endpoint and registry bound run first, then
// the gate is written, then the capabilities.
boost::asio::awaitable<base::Result<bj::value>> handle_route_register(
    const CapabilityHandlers& handlers, bj::value params) {
  if (params.is_null()) co_return failure("Missing parameters");
  const auto vantle = owned_text_member(params, "vantle");
  if (!vantle) co_return failure("Missing 'vantle' field");
  const auto transport = owned_text_member(params, "transport");
  if (!transport) co_return failure("Missing 'transport' field");
  // Points into `params`, which the coroutine holds by value, so it stays valid across the await
  // below.
  const bj::array* capabilities = array_member(params, "capabilities");
  if (capabilities == nullptr) co_return failure("Missing or invalid 'capabilities' array");
  if (capabilities->empty()) co_return failure("'capabilities' array must not be empty");
  if (auto refused = refuse_oversized("capabilities", capabilities->size())) co_return *refused;
  const auto gate = owned_text_member(params, "gate");
  const std::string source =
      owned_text_member(params, "source").value_or(std::string(kRouteRegisterSource));
  {
    // An absent gate is checked as an empty text, so the list has the same shape in both cases.
    // The transport is measured against the endpoint limit instead of the default one.
    const types::RegisteredText texts[] = {
        {"vantle", *vantle},
        {"transport", *transport, types::kMaxRegisteredEndpointBytes},
        {"source", source},
        {"gate", gate ? std::string_view(*gate) : std::string_view()}};
    if (auto refused = refuse_long_texts(texts)) co_return *refused;
  }

  const auto endpoint = types::TransportEndpoint::parse(*transport);
  if (!endpoint) {
    co_return failure(fmt::format("Failed to parse transport endpoint: {}", *transport));
  }
  auto& router = *handlers.routing.router;
  // Asks the router about this vantle and endpoint before the gate is written, so a refused pair
  // leaves the tables as they were.
  if (auto refused = router.registration_refusal(*vantle, *endpoint)) {
    co_return failure(std::move(*refused));
  }
  {
    // Elements that are not strings are passed over here and reported by the loop further down.
    // The check may cover more than is registered: for "a", 5, "b" it looks at a and b, then a is
    // registered and the 5 is reported.
    std::vector<std::string> names;
    for (const auto& element : *capabilities) {
      if (element.is_string()) names.emplace_back(element.get_string());
    }
    if (auto refused = refuse_long_names("capability", names)) co_return *refused;
    if (auto refused = refuse_past_registry_bound(router, *vantle, names)) co_return *refused;
  }

  const auto log = base::module_logger(base::log_targets::kHandlersCapabilityRegistration);
  if (gate) {
    // Only a gate not known yet is added: a gate registered by gate.register keeps its endpoint.
    auto refused = handlers.routing.gates->write(
        [&](capability_call::GateRegistry& gates) -> std::optional<base::ErrorChain> {
          // Look-up, bound check and insert share one write callback, so no other registration can
          // take the last free place in between.
          if (gates.get_remote(*gate)) return std::nullopt;
          // A name that is already among the entries needs no new place, so the bound applies to
          // new names alone.
          if (!gates.entries().contains(*gate) && gates.size() >= kMaxRemoteGates) {
            return refuse_new_gate(*gate);
          }
          if (auto own = gates.insert(*gate, *endpoint)) return failure(std::move(*own));
          log->info("🌉 gate.register (via route.register): {} → {}", *gate, *transport);
          return std::nullopt;
        });
    if (refused) co_return std::move(*refused);
  }

  // Joins the gate to the source: the default label with gate "g1" becomes "route.register@g1".
  // Without a gate the source stands as it is.
  const std::string source_label = gate ? source + "@" + *gate : source;
  log->info("📝 route.register: {} capabilities for {} @ {}{}", capabilities->size(), *vantle,
            *transport, gate ? fmt::format(" (gate: {})", *gate) : std::string());

  // The strings before the first element that is not one are registered, as one batch: one copy
  // of the router's registry for the request.
  bj::array registered;
  std::vector<types::CapabilityRegistration> registrations;
  std::optional<base::ErrorChain> refused;
  for (const auto& element : *capabilities) {
    if (!element.is_string()) {
      // The error is put aside rather than returned at once, because the strings collected so far
      // still have to be registered.
      refused = failure(
          fmt::format("Each capability must be a string, got: {}", halvex::json::to_text(element)));
      break;
    }
    registrations.push_back({std::string(element.get_string()), *vantle, *endpoint, source_label});
    registered.emplace_back(element.get_string());
  }
  const neural_router::RegistrationRefusals refusals =
      co_await router.register_capabilities(std::move(registrations));
  // A refusal by the router comes before the error put aside for a bad element, and only its first
  // reason is reported.
  if (!refusals.empty()) co_return failure(refusals.front().reason);
  if (refused) co_return std::move(*refused);

  bj::object result;
  // Taken before the array is moved into the reply, since a moved-from array can no longer be
  // counted on for its size.
  const auto count = registered.size();
  result["capabilities"] = std::move(registered);
  // Echoes the transport text as the client sent it, not a text rebuilt from the parsed endpoint.
  result["endpoint"] = *transport;
  result["gate"] = json::value_or_null(gate);
  result["registered"] = count;
  result["vantle"] = *vantle;
  co_return bj::value(std::move(result));
}

// Turns "domain.operation" methods into one capability per domain and one translation per method.
// For "a.x", "a.y" and "b.z" the router gets a and b, the translation registry gets three entries,
// and the reply says "registered": 3.
boost::asio::awaitable<base::Result<bj::value>> handle_method_register(
    const CapabilityHandlers& handlers, bj::value params) {
  if (params.is_null()) co_return failure("Missing parameters");
  const auto vantle = owned_text_member(params, "vantle");
  if (!vantle) co_return failure("Missing 'vantle' field");
  const auto transport = owned_text_member(params, "transport");
  if (!transport) co_return failure("Missing 'transport' field");
  const bj::array* methods = array_member(params, "methods");
  if (methods == nullptr) co_return failure("Missing or invalid 'methods' array");
  if (methods->empty()) co_return failure("'methods' array must not be empty");
  if (auto refused = refuse_oversized("methods", methods->size())) co_return *refused;
  const std::string source =
      owned_text_member(params, "source").value_or(std::string(kMethodRegisterSource));
  {
    const types::RegisteredText texts[] = {
        {"vantle", *vantle},
        {"transport", *transport, types::kMaxRegisteredEndpointBytes},
        {"source", source}};
    if (auto refused = refuse_long_texts(texts)) co_return *refused;
  }

  const auto endpoint = types::TransportEndpoint::parse(*transport);
  if (!endpoint) {
    co_return failure(fmt::format("Failed to parse transport endpoint: {}", *transport));
  }
  if (auto refused = handlers.routing.router->registration_refusal(*vantle, *endpoint)) {
    co_return failure(std::move(*refused));
  }

  // Unlike route.register, an element that is not a string ends the request here, before anything
  // is written.
  auto grouped = group_methods(*methods);
  if (!grouped) co_return grouped.error();
  const MethodGroups groups = std::move(*grouped);
  // A non-empty array can still leave no groups, for example when its one entry is "ping".
  if (groups.empty()) co_return failure("No valid 'domain.operation' methods found in array");

  auto& router = *handlers.routing.router;
  {
    // The two tables grow by different things, so two lists are needed: domains for the router's
    // registry and full method names for the translation registry.
    std::vector<std::string> domains;
    std::vector<std::string> semantic_names;
    for (const auto& [domain, operations] : groups) {
      domains.push_back(domain);
      // Puts back the text that group_methods split, since the dot was dropped there.
      for (const auto& operation : operations) semantic_names.push_back(domain + "." + operation);
    }
    // A method is its own semantic name, and its domain is shorter.
    if (auto refused = refuse_long_names("method", semantic_names)) co_return *refused;
    if (auto refused = refuse_past_registry_bound(router, *vantle, domains)) co_return *refused;
    if (auto refused =
            refuse_past_translation_bound(*handlers.routing.translations, semantic_names)) {
      co_return *refused;
    }
  }

  // The domains as one batch of registrations and their translations in one write: one copy of
  // each table for the request.
  bj::array registered_domains;
  std::vector<types::CapabilityRegistration> registrations;
  registrations.reserve(groups.size());
  for (const auto& [domain, operations] : groups) {
    registrations.push_back({domain, *vantle, *endpoint, source});
    registered_domains.emplace_back(domain);
  }
  const neural_router::RegistrationRefusals refusals =
      co_await router.register_capabilities(std::move(registrations));
  // Returning here keeps the translations out when the router refused a domain, so they do not
  // point at a provider that was not accepted.
  if (!refusals.empty()) co_return failure(refusals.front().reason);
  // Counts the operations handled, not distinct names, so a method given twice adds 2 to
  // "registered".
  std::size_t translations = 0;
  handlers.routing.translations->write([&](capability_translation::TranslationRegistry& registry) {
    for (const auto& [domain, operations] : groups) {
      for (const auto& operation : operations) {
        const std::string semantic = domain + "." + operation;
        // The same text is passed as the semantic name and as the provider's method, so the name
        // translates to itself.
        registry.register_translation(semantic, *vantle, semantic, *transport, std::nullopt, false);
        ++translations;
      }
    }
  });

  const auto log = base::module_logger(base::log_targets::kHandlersCapabilityRegistration);
  // The domain count is read here, before the reply takes the array over.
  log->info("📝 method.register: {} methods across {} domains for {} @ {}", translations,
            registered_domains.size(), *vantle, *transport);

  bj::object result;
  result["domains"] = std::move(registered_domains);
  result["endpoint"] = *transport;
  result["registered"] = translations;
  result["vantle"] = *vantle;
  co_return bj::value(std::move(result));
}

// Registers one capability of one vantle at a socket, with optional "semantic_mappings" from short
// names to the provider's methods. The mappings are collected and checked in full before the
// router is touched, and are written after it has accepted the capability.
boost::asio::awaitable<base::Result<bj::value>> handle_capability_register(
    const CapabilityHandlers& handlers, bj::value params) {
  if (params.is_null()) co_return failure("Missing parameters");
  const auto capability = owned_text_member(params, "capability");
  if (!capability) co_return failure("Missing 'capability' field");
  const auto vantle = owned_text_member(params, "vantle");
  if (!vantle) co_return failure("Missing 'vantle' field");
  const auto socket = owned_text_member(params, "socket");
  if (!socket) co_return failure("Missing 'socket' field");
  const std::string source =
      owned_text_member(params, "source").value_or(std::string(kCapabilityRegisterSource));
  {
    const types::RegisteredText texts[] = {{"capability", *capability},
                                           {"vantle", *vantle},
                                           {"socket", *socket, types::kMaxRegisteredEndpointBytes},
                                           {"source", source}};
    if (auto refused = refuse_long_texts(texts)) co_return *refused;
  }

  // Anything but an object carries no mappings; members whose value is not a text are skipped.
  const bj::object* mappings = nullptr;
  if (const auto* members = params.if_object()) {
    if (const auto* member = members->if_contains("semantic_mappings")) {
      mappings = member->if_object();
    }
  }
  std::vector<std::pair<std::string, std::string>> translations;
  if (mappings != nullptr) {
    // Counts the object's members as sent, including those the loop below skips for not being
    // texts.
    if (auto refused = refuse_oversized("semantic_mappings", mappings->size())) {
      co_return *refused;
    }
    for (const auto& member : *mappings) {
      if (!member.value().is_string()) continue;
      // The key gets the capability as prefix: for capability "storage", a mapping of "put" to
      // "blob.write" becomes "storage.put" with method "blob.write".
      translations.emplace_back(*capability + "." + std::string(member.key()),
                                std::string(member.value().get_string()));
    }
    // Ascending member names; the shared "<capability>." prefix keeps that order.
    std::sort(translations.begin(), translations.end());
    for (const auto& [semantic, method] : translations) {
      // The length is checked on the prefixed name, as that is what the registry will hold; a
      // short key can still be refused under a long capability name.
      const types::RegisteredText texts[] = {{"semantic name", semantic}, {"method", method}};
      if (auto refused = refuse_long_texts(texts)) co_return *refused;
    }
  }

  // A socket text that is no endpoint is a Unix socket path as given.
  types::TransportEndpoint endpoint = types::TransportEndpoint::parse(*socket).value_or(
      types::TransportEndpoint(types::UnixSocket{*socket}));
  auto& router = *handlers.routing.router;
  // Has to come before the registration below, which moves the endpoint away.
  if (auto refused = router.registration_refusal(*vantle, endpoint)) {
    co_return failure(std::move(*refused));
  }
  if (auto refused = refuse_past_registry_bound(router, *vantle, {*capability})) {
    co_return *refused;
  }
  {
    // Without mappings this list is empty, and the bound is asked about no names.
    std::vector<std::string> semantic_names;
    for (const auto& [semantic, method] : translations) semantic_names.push_back(semantic);
    if (auto refused =
            refuse_past_translation_bound(*handlers.routing.translations, semantic_names)) {
      co_return *refused;
    }
  }

  const auto log = base::module_logger(base::log_targets::kHandlersCapabilityRegistration);
  log->info("📝 Registering: {} → {} (from {})", *capability, *vantle, source);

  {
    // Copies go into the registration because the originals are used again for the translations
    // and the reply. The endpoint is moved, as nothing below reads it.
    std::string name = *capability;
    std::string vantle_name = *vantle;
    std::string label = source;
    std::vector<types::CapabilityRegistration> one;
    one.push_back({std::move(name), std::move(vantle_name), std::move(endpoint), std::move(label)});
    const neural_router::RegistrationRefusals refusals =
        co_await router.register_capabilities(std::move(one));
    // Leaves before the translations are written, so a refused capability gets none.
    if (!refusals.empty()) co_return failure(refusals.front().reason);
  }

  if (mappings != nullptr) {
    log->debug("   Registering {} semantic mappings for {}", mappings->size(), *capability);
    handlers.routing.translations->write(
        [&](capability_translation::TranslationRegistry& registry) {
          for (const auto& [semantic, method] : translations) {
            // Translations keep the socket text as the client gave it, while the router received
            // the endpoint made from it.
            registry.register_translation(semantic, *vantle, method, *socket, std::nullopt, false);
          }
        });
  }

  bj::object result;
  result["capability"] = *capability;
  result["socket"] = *socket;
  result["success"] = true;
  result["vantle"] = *vantle;
  co_return bj::value(std::move(result));
}

// Adds a remote gate or gives a known one a new endpoint. This differs from route.register, which
// leaves a known gate's endpoint alone.
boost::asio::awaitable<base::Result<bj::value>> handle_gate_register(
    const CapabilityHandlers& handlers, bj::value params) {
  if (params.is_null()) co_return failure("Missing parameters");
  const auto gate = owned_text_member(params, "gate");
  if (!gate) co_return failure("Missing 'gate' field");
  const auto endpoint_text = owned_text_member(params, "endpoint");
  if (!endpoint_text) co_return failure("Missing 'endpoint' field");
  // "local" always means this gate: it is refused before its endpoint is even read.
  if (*gate == "local") co_return failure("Cannot register 'local' as a remote gate");
  {
    const types::RegisteredText texts[] = {
        {"gate", *gate}, {"endpoint", *endpoint_text, types::kMaxRegisteredEndpointBytes}};
    if (auto refused = refuse_long_texts(texts)) co_return *refused;
  }
  auto endpoint = types::TransportEndpoint::parse(*endpoint_text);
  if (!endpoint) co_return failure(fmt::format("Failed to parse endpoint: {}", *endpoint_text));

  // One write lock from the look-up to the count, so "status" and "total_gates" describe this
  // call's own insert even when other registrations run at the same time.
  co_return handlers.routing.gates->write(
      [&](capability_call::GateRegistry& gates) -> base::Result<bj::value> {
        // Has to be read before the insert, after which the gate would be found in either case and
        // "status" could not tell new from updated.
        const bool known = gates.get_remote(*gate).has_value();
        // A full registry still accepts a new endpoint for a known gate, since that takes no
        // further place.
        if (!known && gates.size() >= kMaxRemoteGates) return *refuse_new_gate(*gate);
        // The registry can refuse the entry on its own grounds; its reason is passed on as the
        // error. The endpoint may be moved because nothing after this reads it: the log and the
        // reply use the original text.
        if (auto refused = gates.insert(*gate, std::move(*endpoint))) return failure(*refused);
        base::module_logger(base::log_targets::kHandlersCapabilityRegistration)
            ->info("🌉 gate.register: {} → {} ({})", *gate, *endpoint_text,
                   known ? "updated" : "new");
        bj::object result;
        result["endpoint"] = *endpoint_text;
        result["gate"] = *gate;
        result["status"] = known ? "updated" : "registered";
        result["total_gates"] = gates.size();
        return bj::value(std::move(result));
      });
}

// The rows and the total come from the same read callback, so "total" matches the length of
// "gates" even while other requests register gates.
boost::asio::awaitable<base::Result<bj::value>> handle_gate_list(const CapabilityHandlers& handlers,
                                                                 bj::value /*params*/) {
  co_return handlers.routing.gates->read(
      [](const capability_call::GateRegistry& gates) -> base::Result<bj::value> {
        bj::object result;
        result["gates"] = collect_registered_names(gates);
        result["total"] = gates.size();
        return bj::value(std::move(result));
      });
}

}  // namespace halvex::capability_handlers
