#pragma once

// What the nest handlers share: the server's lifecycle manager (copies share its records) and its
// translation registry. Both reports are built from these alone; no vantle is contacted.

#include "graph/lifecycle_manager/lifecycle_manager.hpp"
#include "routing/capability_translation/registry.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <memory>
#include <span>
#include <string_view>

namespace halvex::nest_handlers {

// One of the Nest's six domains: the vantle names that serve it (lower case, whole names) and
// the method prefixes of its translations (each ending in a dot).
struct NestDomain {
  std::string_view name;
  std::span<const std::string_view> keywords;
  std::span<const std::string_view> prefixes;
};

// security, discovery, storage, dag, ledger, attribution.
std::span<const NestDomain> nest_domains();

struct NestHandlers {
  // The server replaces it with the manager of its own family when it is made.
  lifecycle_manager::LifecycleManager lifecycle = lifecycle_manager::LifecycleManager::make("");
  std::shared_ptr<capability_translation::SharedTranslationRegistry> translations =
      std::make_shared<capability_translation::SharedTranslationRegistry>();
};

// {"kavrel", "method", "provider", "semantic"} of one translation.
boost::json::object nest_translation_row(
    const capability_translation::CapabilityTranslation& entry);

// The rows of the translations under each prefix in turn: those named "<prefix>…" or the prefix
// without its dot. Within one prefix the registry's order.
boost::json::array nest_domain_rows(std::span<const std::string_view> prefixes,
                                    const capability_translation::TranslationRegistry& registry);

// Params ignored. {"atomic", "domains", "domains_ok", "domains_total", "healthy",
// "pipeline_ready", "vantles_alive"}: which managed vantles serve each domain and whether one of
// them is active. Never fails.
boost::asio::awaitable<base::Result<boost::json::value>> handle_nest_health(
    const NestHandlers& handlers, boost::json::value params);

// Params ignored. {"atomic", "domains", "total_translations"}: each domain's translation rows.
// Never fails.
boost::asio::awaitable<base::Result<boost::json::value>> handle_nest_capabilities(
    const NestHandlers& handlers, boost::json::value params);

}  // namespace halvex::nest_handlers
