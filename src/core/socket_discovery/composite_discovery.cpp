/*
 * Implements the value texts, the error type and the lookups that make several discovery sources
 * look like one. CompositeDiscovery walks its sources in list order: discover and check_health
 * stop at the first success, while discover_all asks them all and merges the records by id. The
 * base class's get is built on discover_all, so a source gains it without writing its own. Source
 * failures are absorbed in the composite, and the error type carries what a single source has to
 * report.
 */
#include "core/socket_discovery/composite_discovery.hpp"

#include "base/ascii_case.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "core/socket_discovery/internal/overloaded.hpp"

#include <boost/throw_exception.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <map>
#include <stdexcept>
#include <utility>

namespace halvex::core::socket_discovery {

// There is no default label, so a compiler that checks switches can point out an enumerator added
// later. Unknown and any value outside the enumeration reach the final return.
std::string_view to_string(VantleHealth health) {
  switch (health) {
    case VantleHealth::Healthy:
      return "healthy";
    case VantleHealth::Degraded:
      return "degraded";
    case VantleHealth::Unhealthy:
      return "unhealthy";
    case VantleHealth::Unknown:
      break;
  }
  return "unknown";
}

std::string_view debug_name(VantleType type) {
  switch (type) {
    case VantleType::Security:
      return "Security";
    case VantleType::Orchestration:
      return "Orchestration";
    case VantleType::Storage:
      return "Storage";
    case VantleType::Compute:
      return "Compute";
    case VantleType::Ai:
      return "Ai";
    case VantleType::Tower:
      return "Tower";
    case VantleType::Visualization:
      return "Visualization";
    case VantleType::Custom:
      break;
  }
  return "Custom";
}

// Derived from debug_name, so changing a text there changes what the HTTP API shows as well.
std::string lower_name(VantleType type) { return base::ascii_lower(debug_name(type)); }

std::string SemanticVersion::to_string() const {
  std::string text = fmt::format("{}.{}.{}", major, minor, patch);
  // Semantic versioning puts the pre-release before the build part; an empty part drops its sign
  // too.
  if (!pre.empty()) text.append("-").append(pre);
  if (!build.empty()) text.append("+").append(build);
  return text;
}

std::string DiscoveryClientError::message() const {
  // The visitor needs a branch for each alternative of the variant, and all branches must return
  // the same type, so an alternative added without one does not compile.
  return std::visit(
      Overloaded{
          [](const NotFound& e) { return fmt::format("Vantle not found at {}", e.endpoint); },
          [](const Timeout& e) {
            return fmt::format("Connection timeout after {}", base::debug_duration(e.timeout));
          },
          [](const InvalidResponse& e) {
            return fmt::format("Invalid response from vantle: {}", e.message);
          },
          [](const AuthFailed& e) {
            return fmt::format("Authentication failed for vantle {}", e.id);
          },
          [](const Network& e) { return fmt::format("Network error: {}", e.text); },
          [](const UrlParse& e) { return fmt::format("URL parse error: {}", e.error.message()); },
          [](const Other& e) { return e.error.message(); },
      },
      detail);
}

std::optional<base::ErrorChain> DiscoveryClientError::source() const {
  if (const auto* url = std::get_if<UrlParse>(&detail)) {
    return base::ErrorChain::from_io(url->error);
  }
  if (const auto* other = std::get_if<Other>(&detail)) {
    const auto& chain = other->error.chain();
    // The first text of the chain is the outermost message, which message() already shows. With
    // only that one there is nothing beneath it.
    if (chain.size() < 2) return std::nullopt;
    // Rebuilds the chain from its innermost text outwards. If an I/O error is attached, the
    // rebuilt chain starts from it so that the error code survives along with the text.
    base::ErrorChain cause = other->error.io_error()
                                 ? base::ErrorChain::from_io(other->error.io_error(), chain.back())
                                 : base::ErrorChain::because(chain.back());
    // The index is tested before it is decremented, so it runs from size - 2 down to 1. With texts
    // {a, b, c, d} the chain starts at d, gains c and then b, and leaves out a.
    for (std::size_t i = chain.size() - 1; i-- > 1;) cause = std::move(cause).context(chain[i]);
    return cause;
  }
  return std::nullopt;
}

base::DebugForm DiscoveryClientError::debug_form() const {
  using base::DebugForm;
  return std::visit(Overloaded{
                        [](const NotFound& e) {
                          return DebugForm::named("NotFound", {{"endpoint", e.endpoint}});
                        },
                        [](const Timeout& e) {
                          return DebugForm::named("Timeout", {{"timeout", e.timeout}});
                        },
                        [](const InvalidResponse& e) {
                          return DebugForm::named("InvalidResponse", {{"message", e.message}});
                        },
                        [](const AuthFailed& e) {
                          return DebugForm::named("AuthFailed", {{"id", e.id}});
                        },
                        [](const Network& e) { return DebugForm::tuple("Network", e.text); },
                        [](const UrlParse& e) { return DebugForm::tuple("UrlParse", e.error); },
                        [](const Other& e) { return DebugForm::tuple("Other", e.error); },
                    },
                    detail);
}

// Boost's result finds this function by argument-dependent lookup, so it has to stay in the
// namespace of the error type. Only the message text reaches the exception; the variant does not.
void throw_exception_from_error(const DiscoveryClientError& error,
                                const boost::source_location& location) {
  boost::throw_exception(std::runtime_error(error.message()), location);
}

// Costs a full listing for a single record. CompositeDiscovery does not replace it, so there the
// merged record is returned, in which the last source wins, whereas discover prefers the first
// source.
boost::asio::awaitable<DiscoveryOutcome<DiscoveredVantle>> VantleDiscovery::get(VantleId id) const {
  auto all = co_await discover_all();
  if (!all) co_return all.error();
  for (auto& vantle : *all) {
    if (vantle.id == id) co_return std::move(vantle);
  }
  co_return DiscoveryClientError::NotFound{id.str()};
}

boost::asio::awaitable<DiscoveryOutcome<DiscoveredVantle>> CompositeDiscovery::discover(
    VantleEndpoint endpoint) const {
  for (const auto& source : sources_) {
    // The endpoint is passed as a copy because later sources, and the NotFound below, still need
    // it.
    auto found = co_await source->discover(endpoint);
    if (found) co_return std::move(*found);
  }
  co_return DiscoveryClientError::NotFound{endpoint.address};
}

boost::asio::awaitable<DiscoveryOutcome<std::vector<DiscoveredVantle>>>
CompositeDiscovery::discover_all() const {
  std::map<std::string, DiscoveredVantle, std::less<>> by_id;
  for (const auto& source : sources_) {
    auto listed = co_await source->discover_all();
    if (!listed) {
      base::module_logger(base::log_targets::kDiscoveryModern)
          ->warn("Discovery source failed: {}", listed.error().message());
      continue;
    }
    for (auto& vantle : *listed) {
      std::string key = vantle.id.str();
      // Replaces an earlier record as a whole: if two sources both list "x", the later one's
      // record stays and no fields are combined.
      by_id.insert_or_assign(std::move(key), std::move(vantle));
    }
  }
  std::vector<DiscoveredVantle> merged;
  merged.reserve(by_id.size());
  for (auto& entry : by_id) merged.push_back(std::move(entry.second));
  co_return merged;
}

boost::asio::awaitable<DiscoveryOutcome<VantleHealth>> CompositeDiscovery::check_health(
    VantleId id) const {
  for (const auto& source : sources_) {
    auto health = co_await source->check_health(id);
    if (health) co_return *health;
  }
  // Unlike in discover, running out of sources is a success here, so callers of the composite get
  // no error from this method.
  co_return VantleHealth::Unknown;
}

}  // namespace halvex::core::socket_discovery
