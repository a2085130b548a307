/*
 * Answers two requests about capabilities, the full list and the providers of one, with JSON
 * assembled by hand. Both handlers pick their source alike: standalone mode reads the socket
 * directory, live mode awaits the state's discovery, and a failed discovery is logged and replaced
 * by the socket directory, so the client still gets a 200. The list is gathered into a Catalogue,
 * which groups providers by capability, and entries_of then filters it. A live discover request
 * walks the vantles directly instead, in discovery order. No catalogue is kept between requests.
 */
#include "servers/api/handlers/capabilities.hpp"

#include "base/ascii_case.hpp"
#include "base/json/write.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/unicode_text.hpp"
#include "host/system_paths.hpp"
#include "host/vantle_socket_dirs.hpp"
#include "servers/api/json_body.hpp"
#include "servers/api/query.hpp"
#include "types/vantles.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <functional>
#include <map>
#include <system_error>
#include <utility>

namespace halvex::api {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using SourceVantle = core::socket_discovery::DiscoveredVantle;

std::shared_ptr<spdlog::logger> capabilities_log() {
  return base::module_logger(base::log_targets::kApiHandlersCapabilities);
}

// Providers by capability name; the map's order is ascending byte order of the names.
using Catalogue = std::map<std::string, std::vector<CapabilityProvider>>;

// A dot in first place starts a hidden file's name, not an extension, so ".sock" itself is refused
// while "a.SOCK" passes.
bool has_sock_extension(std::string_view file_name) {
  const auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view extension = file_name.substr(dot + 1);
  return base::equals_ignoring_ascii_case(extension, "sock");
}

// Strips the ending repeatedly, so "a-b.sock.sock" gives "a-b". The match is exact in case, unlike
// has_sock_extension.
std::string without_sock_endings(std::string_view file_name) {
  constexpr std::string_view kEnding = ".sock";
  while (file_name.ends_with(kEnding)) file_name.remove_suffix(kEnding.size());
  return std::string(file_name);
}

Catalogue catalogue_from_sockets() {
  Catalogue catalogue;
  const fs::path directory = host::SystemPaths::with_fallbacks().runtime_dir;
  // The error_code forms keep the filesystem calls from throwing: a directory that cannot be
  // opened gives an empty catalogue, and an error midway ends the walk with what was gathered so
  // far.
  std::error_code error;
  fs::directory_iterator entries(directory, error);
  if (error) return catalogue;
  host::SocketScan scan;
  for (; entries != fs::directory_iterator(); entries.increment(error)) {
    if (error) break;
    const fs::path& path = entries->path();
    const std::string file_name = path.filename().string();
    if (!base::is_valid_utf8(file_name) || !has_sock_extension(file_name)) continue;
    // With "a-b.sock" the dash is at 1, so the vantle name is "a" and the id "a-b". Without a
    // dash, find gives npos and substr below takes the whole name, ".sock" included.
    const auto dash = file_name.find('-');
    if (dash == 0) continue;
    // Asked last, so that entries already ruled out by their name do not reach the scan.
    if (!scan.may_be_vantle(path)) continue;
    const std::string vantle_name = file_name.substr(0, dash);
    CapabilityProvider provider{without_sock_endings(file_name), vantle_name,
                                "unix://" + base::utf8_lossy(path.native()), "unknown", 1};
    // The provider is copied into the list of each capability. A name without default capabilities
    // adds nothing to the catalogue.
    for (std::string& capability : types::default_capabilities_for_vantle(vantle_name)) {
      catalogue[std::move(capability)].push_back(provider);
    }
  }
  return catalogue;
}

Catalogue catalogue_from(const std::vector<SourceVantle>& vantles) {
  Catalogue catalogue;
  for (const SourceVantle& vantle : vantles) {
    const CapabilityProvider provider = provider_of(vantle);
    for (const std::string& capability : vantle.capabilities) {
      catalogue[capability].push_back(provider);
    }
  }
  return catalogue;
}

// Takes the catalogue by value so that the provider lists can be moved out; the names are map
// keys, hence const, and are copied. The map's order carries over to the result. An absent filter
// keeps every entry, and so does an empty one, since an empty string is found in any name.
std::vector<CapabilityEntry> entries_of(Catalogue catalogue,
                                        const std::optional<std::string>& filter) {
  std::vector<CapabilityEntry> entries;
  for (auto& [name, providers] : catalogue) {
    if (filter && name.find(*filter) == std::string::npos) continue;
    entries.push_back(CapabilityEntry{name, std::nullopt, std::move(providers)});
  }
  return entries;
}

HttpResponse list_reply(const std::vector<CapabilityEntry>& entries) {
  std::string body = "{\"capabilities\":[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) body.push_back(',');
    serialize_capability_entry(body, entries[i]);
  }
  body.append("],\"count\":");
  // Counts the entries left after filtering, not the providers inside them.
  json::write_uint(body, entries.size());
  body.push_back('}');
  return HttpResponse::json(200, std::move(body));
}

HttpResponse discover_reply(std::string_view capability,
                            const std::vector<CapabilityProvider>& providers) {
  std::string body = "{\"capability\":";
  json::write_string(body, capability);
  body.append(",\"providers\":");
  serialize_capability_providers(body, providers);
  body.append(",\"count\":");
  json::write_uint(body, providers.size());
  body.push_back('}');
  return HttpResponse::json(200, std::move(body));
}

// The providers of every socket-derived entry that matches, entry after entry in name order.
std::vector<CapabilityProvider> socket_providers_of(std::string_view requested) {
  std::vector<CapabilityProvider> providers;
  for (auto& [name, entry_providers] : catalogue_from_sockets()) {
    // A socket with two matching capabilities is listed once under each, so it can appear twice
    // here; the live path lists a vantle once.
    if (!capability_matches(name, requested)) continue;
    for (auto& provider : entry_providers) providers.push_back(std::move(provider));
  }
  return providers;
}

struct DiscoverCapabilityRequest {
  std::string capability;
};

const json::RecordShape kDiscoverRequestShape{
    "struct DiscoverCapabilityRequest", {"capability"}, 1};

// Checks run from the outside in and the first failure is returned: repeated members, then the
// record's shape, then the field's presence, then its type. Index 0 is the position of
// "capability" in kDiscoverRequestShape, so the two must change together.
json::Decoded<DiscoverCapabilityRequest> read_discover_request(const json::Document& document) {
  if (auto unique = refuse_repeated_members(document, "", kDiscoverRequestShape); !unique) {
    return unique.error();
  }
  auto fields = json::record_fields(document.value, kDiscoverRequestShape);
  if (!fields) return fields.error();
  auto value = fields->required(0);
  if (!value) return value.error();
  auto capability = json::get_string(**value);
  if (!capability) return capability.error();
  return DiscoverCapabilityRequest{std::move(*capability)};
}

}  // namespace

// The cast is needed because braces refuse to narrow the int from the conditional to one byte.
CapabilityProvider provider_of(const SourceVantle& vantle) {
  return CapabilityProvider{vantle.id.str(), vantle.name, vantle.endpoint,
                            std::string(core::socket_discovery::to_string(vantle.health)),
                            static_cast<std::uint8_t>(vantle.family_id ? 3 : 1)};
}

// The order of the tests keeps the index in range: once the prefix matches and the sizes differ,
// name is longer than requested. For "crypto", name[6] is '.' in "crypto.sign" but 'g' in
// "cryptography". An empty request matches just an empty name or one that starts with a dot.
bool capability_matches(std::string_view name, std::string_view requested) {
  return name.starts_with(requested) &&
         (name.size() == requested.size() || name[requested.size()] == '.');
}

// Walks the directory on the calling thread, so a coroutine calling this does not yield until the
// walk is done.
std::vector<CapabilityEntry> capabilities_from_sockets(const std::optional<std::string>& filter) {
  return entries_of(catalogue_from_sockets(), filter);
}

asio::awaitable<HttpResponse> list_capabilities_handler(RouteCall call) {
  // The outer result tells whether the query could be read, the inner optional whether a filter
  // was given; a failure already holds the response to send.
  auto filter = single_query_value(call.request, "filter");
  if (!filter) co_return std::move(filter).error();
  capabilities_log()->info("📋 Listing capabilities...");
  if (call.state->config.standalone_mode) {
    capabilities_log()->info("   Using standalone capabilities (HALVEX_STANDALONE_MODE=true)");
    co_return list_reply(capabilities_from_sockets(*filter));
  }
  capabilities_log()->info("   Live mode: Querying discovered vantles");
  // An Asio awaitable runs nothing until it is awaited, and it is move-only, hence the std::move.
  // The call was taken by value, so its state lives in the coroutine frame across the suspension.
  auto discovering = call.state->discovery->discover_all();
  auto discovered = co_await std::move(discovering);
  if (!discovered) {
    capabilities_log()->warn("   Discovery failed: {}, using standalone fallback",
                             discovered.error().message());
    co_return list_reply(capabilities_from_sockets(*filter));
  }
  co_return list_reply(entries_of(catalogue_from(*discovered), *filter));
}

asio::awaitable<HttpResponse> discover_capability_handler(RouteCall call) {
  std::function<json::Decoded<DiscoverCapabilityRequest>(const json::Document&)> decode =
      &read_discover_request;
  auto read = read_json_body<DiscoverCapabilityRequest>(call.request, decode);
  if (!read) co_return std::move(read).error();
  const std::string requested = std::move(read->capability);

  capabilities_log()->info("🔍 Discovering capability: {}", requested);
  if (call.state->config.standalone_mode) {
    capabilities_log()->info("   Using standalone discovery (HALVEX_STANDALONE_MODE=true)");
    co_return discover_reply(requested, socket_providers_of(requested));
  }
  capabilities_log()->info("   Live mode: Filtering discovered vantles");
  auto discovering = call.state->discovery->discover_all();
  auto discovered = co_await std::move(discovering);
  if (!discovered) {
    capabilities_log()->warn("   Discovery failed: {}, using standalone fallback",
                             discovered.error().message());
    co_return discover_reply(requested, socket_providers_of(requested));
  }
  std::vector<CapabilityProvider> providers;
  for (const SourceVantle& vantle : *discovered) {
    for (const std::string& capability : vantle.capabilities) {
      if (capability_matches(capability, requested)) {
        providers.push_back(provider_of(vantle));
        // One match is enough: a vantle offering both "crypto.sign" and "crypto.hash" counts once
        // for "crypto". Without the break it would be added for both.
        break;
      }
    }
  }
  co_return discover_reply(requested, providers);
}

}  // namespace halvex::api
