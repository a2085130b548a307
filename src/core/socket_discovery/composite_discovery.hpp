#pragma once

// A source-independent way of finding vantles, and the composite that asks several sources in
// turn. The HTTP API holds one shared discovery object of this interface; sources other than the
// composite can be added later without changing its callers.

#include "base/debug_form.hpp"
#include "base/error_chain.hpp"
#include "base/shared_text.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/assert/source_location.hpp>
#include <boost/json/value.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace halvex::core::socket_discovery {

// A vantle's identity, compared by its exact bytes.
using VantleId = base::SharedText;

// A place to look for a vantle. The composite hands the whole description to its sources and
// reads only the address text itself.
struct VantleEndpoint {
  std::string address;
  // Transport particulars a source may need beyond the address (free-form, null when none).
  boost::json::value details;
};

enum class VantleHealth { Healthy, Degraded, Unhealthy, Unknown };
// "healthy", "degraded", "unhealthy", "unknown".
std::string_view to_string(VantleHealth health);

enum class VantleType {
  Security,
  Orchestration,
  Storage,
  Compute,
  Ai,
  Tower,
  Visualization,
  Custom
};
// The variant's name: "Security", "Ai", ...
std::string_view debug_name(VantleType type);
// What the HTTP API shows: "security", "ai", ...
std::string lower_name(VantleType type);

// A semantic version: major.minor.patch with optional pre-release and build identifiers.
struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // without its leading "-"; empty when none
  std::string build;  // without its leading "+"; empty when none

  // "1.2.3", "1.2.3-rc.1", "1.2.3-rc.1+linux".
  std::string to_string() const;
  friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

// One vantle as a source reports it.
struct DiscoveredVantle {
  VantleId id;  // the key under which answers of several sources are merged
  std::string name;
  VantleType vantle_type = VantleType::Custom;
  SemanticVersion version;
  VantleHealth health = VantleHealth::Unknown;
  std::string endpoint;
  std::vector<std::string> capabilities;
  std::optional<base::SharedText> family_id;
  boost::json::value metadata;
};

// Why a source could not answer. The composite itself produces only NotFound.
struct DiscoveryClientError {
  // "Vantle not found at {endpoint}"
  struct NotFound {
    std::string endpoint;
  };
  // "Connection timeout after {timeout}", the duration in its short form (5s, 250ms).
  struct Timeout {
    std::chrono::nanoseconds timeout{};
  };
  // "Invalid response from vantle: {message}"
  struct InvalidResponse {
    std::string message;
  };
  // "Authentication failed for vantle {id}"
  struct AuthFailed {
    std::string id;
  };
  // "Network error: {text}"
  struct Network {
    std::string text;
  };
  // "URL parse error: {the parser's error text}"
  struct UrlParse {
    boost::system::error_code error;
  };
  // The wrapped error's own text, unchanged.
  struct Other {
    base::ErrorChain error;
  };

  using Variant =
      std::variant<NotFound, Timeout, InvalidResponse, AuthFailed, Network, UrlParse, Other>;

  // An empty NotFound; result<T, DiscoveryClientError>::error() needs a default.
  DiscoveryClientError() = default;
  DiscoveryClientError(NotFound error) : detail(std::move(error)) {}
  DiscoveryClientError(Timeout error) : detail(std::move(error)) {}
  DiscoveryClientError(InvalidResponse error) : detail(std::move(error)) {}
  DiscoveryClientError(AuthFailed error) : detail(std::move(error)) {}
  DiscoveryClientError(Network error) : detail(std::move(error)) {}
  DiscoveryClientError(UrlParse error) : detail(std::move(error)) {}
  DiscoveryClientError(Other error) : detail(std::move(error)) {}

  std::string message() const;
  // The underlying cause: the URL parser's error for UrlParse, what lies beneath the wrapped
  // error's outermost message for Other; none otherwise.
  std::optional<base::ErrorChain> source() const;
  // The variant's name with its members, e.g. NotFound { endpoint: "unix:///x.sock" }.
  base::DebugForm debug_form() const;

  Variant detail;
};

// Lets result<T, DiscoveryClientError>::value() report the message.
[[noreturn]] void throw_exception_from_error(const DiscoveryClientError& error,
                                             const boost::source_location& location);

template <class T>
using DiscoveryOutcome = boost::system::result<T, DiscoveryClientError>;

// A source of vantle answers. Implementations must allow every operation to be called from
// several tasks at once through a shared reference.
class VantleDiscovery {
 public:
  virtual ~VantleDiscovery() = default;

  virtual boost::asio::awaitable<DiscoveryOutcome<DiscoveredVantle>> discover(
      VantleEndpoint endpoint) const = 0;
  virtual boost::asio::awaitable<DiscoveryOutcome<std::vector<DiscoveredVantle>>> discover_all()
      const = 0;
  virtual boost::asio::awaitable<DiscoveryOutcome<VantleHealth>> check_health(
      VantleId id) const = 0;
  // Unless replaced: the first record of discover_all whose id equals `id` byte for byte; an
  // error of discover_all is passed on, no such record is NotFound carrying the id.
  virtual boost::asio::awaitable<DiscoveryOutcome<DiscoveredVantle>> get(VantleId id) const;
};

// Asks its sources one at a time, in list order, and adds no time limit of its own. The list is
// fixed when the composite is built; without sources every question finds nothing.
class CompositeDiscovery final : public VantleDiscovery {
 public:
  CompositeDiscovery() = default;
  explicit CompositeDiscovery(std::vector<std::unique_ptr<VantleDiscovery>> sources)
      : sources_(std::move(sources)) {}

  // The first source's success; sources' errors are dropped silently, and when none answers
  // NotFound carrying the endpoint's address.
  boost::asio::awaitable<DiscoveryOutcome<DiscoveredVantle>> discover(
      VantleEndpoint endpoint) const override;
  // Every source's records merged by id (the last source, then the last occurrence, wins), in no
  // particular order. A failing source is logged at WARN and skipped; never fails.
  boost::asio::awaitable<DiscoveryOutcome<std::vector<DiscoveredVantle>>> discover_all()
      const override;
  // The first source's answer, whatever health it reports; Unknown when none answers.
  boost::asio::awaitable<DiscoveryOutcome<VantleHealth>> check_health(VantleId id) const override;

 private:
  std::vector<std::unique_ptr<VantleDiscovery>> sources_;
};

}  // namespace halvex::core::socket_discovery
