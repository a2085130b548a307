/*
 * Fills a translation registry from fixed tables that pair semantic names with provider methods.
 * load_default_translations drives the work: it reads the strict flag, settles a provider for each
 * domain in the variable table, registers the server's own aliases, then walks the groups and
 * registers them under the settled provider and its socket. Variables are read through EnvView, so
 * a caller can replace or hide values of the process environment for one load. The tables are
 * function-local statics handed out by const reference, so nothing here changes between loads.
 */
#include "routing/capability_translation/defaults.hpp"

#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "host/env_settings.hpp"
#include "host/provider_socket.hpp"

namespace halvex::capability_translation {

namespace {

std::shared_ptr<spdlog::logger> defaults_logger() {
  return base::module_logger(base::log_targets::kCapabilityTranslationModule);
}

// The aliases are registered under this pair as it stands: neither the provider variables nor the
// family id affects them, and "local" goes where the groups pass a resolved socket.
constexpr std::string_view kServerProvider = "halvex";
constexpr std::string_view kServerSocket = "local";

}  // namespace

std::optional<std::string> EnvView::var(std::string_view name) const {
  // An entry that is found ends the lookup even when it holds no value: with "HALVEX_AI_PROVIDER"
  // mapped to nullopt the result is unset, although the process environment may set that variable.
  // Falling through on an empty optional would let the real environment show. The map's
  // transparent comparator accepts the string_view without building a string.
  if (const auto it = entries.find(name); it != entries.end()) return it->second;
  return host::env_text(name);
}

// Both rows lead to one method. The vector is built on the first call and lives until the program
// ends, so the reference may be kept. Its string_views point at literals; a row made from a
// temporary string would dangle. The same holds for the other tables below.
const std::vector<DefaultTranslation>& health_aliases() {
  static const std::vector<DefaultTranslation> aliases = {
      {"health.ping", "health.check"},
      {"health.status", "health.check"},
  };
  return aliases;
}

// Nine names lead to one method. The first row maps composition.health to itself, which is what
// makes the loader register that name as a semantic name too.
const std::vector<DefaultTranslation>& composition_aliases() {
  static const std::vector<DefaultTranslation> aliases = {
      {"composition.health", "composition.health"},
      {"composition.tower_health", "composition.health"},
      {"composition.service_health", "composition.health"},
      {"composition.science_health", "composition.health"},
      {"composition.hollim_health", "composition.health"},
      {"composition.hollim_compute_health", "composition.health"},
      {"composition.hollim_storage_health", "composition.health"},
      {"composition.hollim_network_health", "composition.health"},
      {"composition.nucleus_health", "composition.health"},
  };
  return aliases;
}

// The group decides the provider, not the prefix of the semantic name: onion.encrypt belongs to
// "security" and onion.connect to "network", provenance.begin to "dag" and provenance.verify to
// "attribution". Several names may share a method, as commit.append and spine.append do.
const std::vector<DefaultTranslationGroup>& default_translation_groups() {
  // A domain may have more than one group. "security" has the first, with 23 rows, and the last,
  // with 2, so its variable moves 25 translations at once. The "genetic" group has the same
  // built-in provider but its own variable, and stays where it is.
  static const std::vector<DefaultTranslationGroup> groups = {
      {"ferrox",
       "security",
       {{"beacon.generate", "beacon.generate"},
        {"beacon.get_id", "beacon.get_id"},
        {"beacon.get_seed", "beacon.get_seed"},
        {"beacon.encrypt", "beacon.encrypt"},
        {"beacon.decrypt", "beacon.decrypt"},
        {"beacon.try_decrypt", "beacon.try_decrypt"},
        {"crypto.encrypt", "chacha20_poly1305_encrypt"},
        {"crypto.decrypt", "chacha20_poly1305_decrypt"},
        {"crypto.generate_keypair", "x25519_generate_ephemeral"},
        {"crypto.blake3_hash", "blake3_hash"},
        {"crypto.hmac", "hmac_sha256"},
        {"crypto.sign", "sign_ed25519"},
        {"crypto.verify", "verify_ed25519"},
        {"crypto.sha3_256", "crypto.sha3_256"},
        {"onion.hash_checksum", "crypto.sha3_256"},
        {"onion.generate_identity", "crypto.ed25519_generate_keypair"},
        {"onion.session_key", "crypto.x25519_generate_ephemeral"},
        {"onion.derive_shared", "crypto.x25519_derive_secret"},
        {"onion.encrypt", "crypto.chacha20_poly1305_encrypt"},
        {"onion.decrypt", "crypto.chacha20_poly1305_decrypt"},
        {"onion.hkdf_extract", "crypto.hmac_sha256"},
        {"onion.hkdf_expand", "crypto.hmac_sha256"},
        {"security.generate_jwt", "generate_jwt_secret"}}},
      {"lyrion",
       "network",
       {{"network.beacon_exchange", "beacon_exchange"},
        {"network.discover_peers", "discover_peers"},
        {"network.http_request", "http_request"},
        {"discovery.find_vantles", "find_vantles"},
        {"stun.discover", "stun.get_public_address"},
        {"stun.detect_nat_type", "stun.detect_nat_type"},
        {"mesh.status", "mesh.status"},
        {"mesh.find_path", "mesh.find_path"},
        {"mesh.announce", "mesh.announce"},
        {"mesh.peers", "mesh.list_peers"},
        {"mesh.health_check", "mesh.health_check"},
        {"stun.probe_port_pattern", "stun.probe_port_pattern"},
        {"punch.request", "punch.request"},
        {"punch.status", "punch.status"},
        {"punch.coordinate", "punch.coordinate"},
        {"relay.serve", "relay.serve"},
        {"relay.status", "relay.status"},
        {"relay.allocate", "relay.allocate"},
        {"relay.authorize", "relay.authorize"},
        {"discovery.peers", "discovery.list_peers"},
        {"discovery.list_peers", "discovery.list_peers"},
        {"federation.peers", "federation.peers"},
        {"federation.status", "federation.status"},
        {"onion.create_service", "onion.create_service"},
        {"onion.get_address", "onion.get_address"},
        {"onion.connect", "onion.connect"},
        {"onion.status", "onion.status"}}},
      {"corlath",
       "storage",
       {{"storage.put", "storage.put"},
        {"storage.get", "storage.get"},
        {"storage.delete", "storage.delete"},
        {"storage.retrieve", "storage.retrieve"}}},
      {"corlath",
       "content",
       {{"content.put", "content.put"},
        {"content.get", "content.get"},
        {"content.exists", "content.exists"},
        {"content.list", "content.list"},
        {"content.stat", "content.stat"},
        {"content.ingest", "content.ingest"},
        {"content.fetch", "content.fetch"},
        {"content.publish", "content.publish"},
        {"content.resolve", "content.resolve"},
        {"content.promote", "content.promote"},
        {"content.collections", "content.collections"}}},
      {"grubwick",
       "compute",
       {{"compute.execute", "execute"},
        {"compute.parse", "parse"},
        {"compute.dispatch.submit", "dispatch_binary"},
        {"compute.dispatch.status", "dispatch_status"},
        {"compute.dispatch.cancel", "dispatch_cancel"},
        {"compute.hardware.observe", "hw_learn.observe"},
        {"compute.hardware.distill", "hw_learn.distill"},
        {"compute.hardware.apply", "hw_learn.apply"}}},
      {"vimble",
       "ai",
       {{"ai.query", "ai.query"}, {"ai.suggest", "ai.suggest"}, {"mcp.call", "mcp.call"}}},
      {"ferrox",
       "genetic",
       {{"genetic.derive", "genetic.derive"},
        {"genetic.verify_sibling", "genetic.verify_sibling"},
        {"genetic.lineage_proof", "genetic.lineage_proof"},
        {"lineage.derive", "genetic.derive"},
        {"lineage.verify", "genetic.verify_sibling"}}},
      {"zelphin",
       "dag",
       {{"dag.create_session", "dag.create_session"},
        {"dag.session.create", "dag.session.create"},
        {"dag.dehydrate", "dag.dehydrate"},
        {"dag.dehydration.trigger", "dag.dehydration.trigger"},
        {"dag.rehydrate", "dag.rehydrate"},
        {"dag.get_session", "dag.get_session"},
        {"dag.list_sessions", "dag.list_sessions"},
        {"dag.add_vertex", "dag.add_vertex"},
        {"dag.event.append", "dag.event.append"},
        {"dag.event.append_batch", "dag.event.append_batch"},
        {"dag.merkle.root", "dag.merkle.root"},
        {"dag.vertex.get", "dag.vertex.get"},
        {"dag.slice", "dag.slice"},
        {"session.create", "dag.create_session"},
        {"session.get", "dag.get_session"},
        {"dehydration.execute", "dag.dehydrate"},
        {"provenance.begin", "dag.create_session"},
        {"provenance.begin_session", "dag.create_session"}}},
      {"turvex",
       "commit",
       {{"commit.session", "commit.session"},
        {"commit.append", "commit.append"},
        {"commit.get", "commit.get"},
        {"commit.list", "commit.list"},
        {"permanent_storage.commit", "commit.session"},
        {"spine.create", "spine.create"},
        {"spine.get", "spine.get"},
        {"spine.list", "spine.list"},
        {"spine.seal", "spine.seal"},
        {"spine.status", "spine.status"},
        {"spine.append", "commit.append"},
        {"entry.append", "entry.append"},
        {"entry.get", "entry.get"},
        {"entry.get_tip", "entry.get_tip"},
        {"entry.list", "entry.list"},
        {"session.commit", "session.commit"},
        {"session.state", "session.state"}}},
      {"quenmar",
       "attribution",
       {{"provenance.create_braid", "braid.create"},
        {"provenance.get_braid", "braid.get"},
        {"provenance.verify", "provenance.verify"},
        {"attribution.create", "braid.create"},
        {"attribution.get", "braid.get"},
        {"attribution.verify", "provenance.verify"},
        {"braid.create", "braid.create"},
        {"braid.get", "braid.get"},
        {"braid.verify", "braid.verify"},
        {"braid.list", "braid.list"},
        {"braid.query", "braid.query"}}},
      {"ferrox",
       "security",
       {{"pyrrhen.decrypt", "beacon.decrypt"}, {"pyrrhen.encrypt", "beacon.encrypt"}}}};
  return groups;
}

// The domain text must match the groups' domain text exactly, since it is the lookup key in the
// loader. "content" has no row, so its group keeps its own provider in either mode, even when
// HALVEX_STORAGE_PROVIDER moves "storage". The variable can't be derived from the domain: "commit"
// reads HALVEX_HISTORY_PROVIDER.
const std::vector<DomainProviderVariable>& domain_provider_variables() {
  static const std::vector<DomainProviderVariable> variables = {
      {"security", "HALVEX_SECURITY_PROVIDER", "ferrox"},
      {"network", "HALVEX_NETWORK_PROVIDER", "lyrion"},
      {"storage", "HALVEX_STORAGE_PROVIDER", "corlath"},
      {"compute", "HALVEX_COMPUTE_PROVIDER", "grubwick"},
      {"ai", "HALVEX_AI_PROVIDER", "vimble"},
      {"genetic", "HALVEX_GENETIC_PROVIDER", "ferrox"},
      {"dag", "HALVEX_DAG_PROVIDER", "zelphin"},
      {"commit", "HALVEX_HISTORY_PROVIDER", "turvex"},
      {"attribution", "HALVEX_ATTRIBUTION_PROVIDER", "quenmar"},
  };
  return variables;
}

// An empty result has two sources, a variable set to the empty text and an unset one in strict
// mode; the caller treats both alike. Only the unset one is warned about here.
std::string resolve_domain_provider(const EnvView& env, bool strict, std::string_view variable,
                                    std::string_view builtin_provider) {
  if (auto value = env.var(variable)) return std::move(*value);
  if (strict) {
    defaults_logger()->warn("HALVEX_STRICT_DISCOVERY: {} not set, skipping provider", variable);
    return {};
  }
  return std::string(builtin_provider);
}

// Runs in a fixed order: strict flag, providers, aliases, groups. With no provider variable set,
// normal mode registers 2 + 9 aliases and 129 group rows, 140 in all; strict mode registers the 11
// aliases and the 11 "content" rows, 22 in all.
std::size_t load_default_translations(TranslationRegistry& registry, std::string_view family_id,
                                      const EnvView& env) {
  // Presence alone switches strict mode on; the value is not looked at, so "0" or "false" enables
  // it too.
  const bool strict = env.var("HALVEX_STRICT_DISCOVERY").has_value();

  // Filled completely before anything is registered, so each variable is read once per load and
  // the strict-mode warnings come ahead of the registration messages. The keys view literals of
  // the static table and stay valid.
  std::map<std::string_view, std::string> resolved;
  for (const auto& entry : domain_provider_variables()) {
    resolved[entry.domain] =
        resolve_domain_provider(env, strict, entry.variable, entry.builtin_provider);
  }

  // Counts calls to register_translation, not distinct names in the registry.
  std::size_t total = 0;
  for (const auto& alias : health_aliases()) {
    // The last two arguments mean no parameter mappings and the kavrel flag off; the groups below
    // pass the same.
    registry.register_translation(alias.semantic, kServerProvider, alias.method, kServerSocket,
                                  std::nullopt, false);
    ++total;
  }
  defaults_logger()->debug("📦 Loaded {} health semantic aliases", health_aliases().size());
  for (const auto& alias : composition_aliases()) {
    registry.register_translation(alias.semantic, kServerProvider, alias.method, kServerSocket,
                                  std::nullopt, false);
    ++total;
  }
  defaults_logger()->debug("📦 Loaded {} composition health aliases", composition_aliases().size());

  for (const auto& group : default_translation_groups()) {
    std::string provider(group.provider);
    // Three outcomes: a domain without a variable row keeps the group's provider, a non-empty
    // resolved name replaces it, and an empty one depends on the mode. Since the variable table's
    // built-in name fills in for an unset variable, changing the provider in the group table alone
    // has no effect there; the two names have to be changed together.
    if (const auto it = resolved.find(group.domain); it != resolved.end()) {
      if (!it->second.empty()) {
        // For example, HALVEX_DAG_PROVIDER set to "other" puts all 18 "dag" rows under "other" and
        // leaves their method names unchanged, so the replacement has to answer to the same
        // methods.
        provider = it->second;
      } else if (strict) {
        // Reached when the variable is unset or set to the empty text. Outside strict mode an
        // empty value passes by this branch and the group's built-in provider stays in place.
        defaults_logger()->debug("Skipping domain {} (no provider configured in strict mode)",
                                 group.domain);
        continue;
      }
    }
    // Has to follow the override above, so that the socket belongs to the provider finally chosen.
    // One lookup serves the whole group.
    const std::string socket = host::resolve_vantle_socket(provider, family_id);
    for (const auto& translation : group.translations) {
      registry.register_translation(translation.semantic, provider, translation.method, socket,
                                    std::nullopt, false);
      ++total;
    }
    // Logs the provider in use after any override, not the built-in one; a skipped group doesn't
    // get here.
    defaults_logger()->debug("📦 Loaded {} default translations for {} ({})",
                             group.translations.size(), group.domain, provider);
  }

  defaults_logger()->info("📚 Loaded {} default capability translations", total);
  return total;
}

}  // namespace halvex::capability_translation
