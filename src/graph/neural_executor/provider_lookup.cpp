/*
 * Turns a capability name into environment keys and tries them in a fixed order, socket before
 * endpoint; the first usable entry is the result.
 */
#include "graph/neural_executor/provider_lookup.hpp"

#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "graph/neural_executor/file_metadata.hpp"

#include <spdlog/spdlog.h>

namespace halvex::neural_executor {
namespace {

// Capability names are ASCII; anything else is left as it is.
std::string key_stem(std::string_view capability) {
  std::string stem(capability);
  for (char& c : stem) {
    // Plain arithmetic keeps the result independent of the locale. Digits and punctuation stay, so
    // "ai-v2" gives the stem "AI-V2" and the key "AI-V2_SOCKET".
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return stem;
}

}  // namespace

boost::asio::awaitable<std::optional<std::string>> find_capability_provider(
    const ExecutionContext& context, std::string capability) {
  const auto log = base::module_logger(base::log_targets::kExecutorNodeHandlers);
  const std::string stem = key_stem(capability);
  const auto& env = context.env();

  // The entry is read again after the await, so it has to stay in place while the check runs.
  if (const auto socket = env.find(stem + "_SOCKET"); socket != env.end()) {
    // A configured socket that is not there says nothing about where the provider is.
    if (co_await path_metadata_readable(socket->second)) {
      log->debug("Found {} provider via {}_SOCKET: {}", capability, stem, socket->second);
      co_return socket->second;
    }
  }
  // Reached when there is no socket entry or its path cannot be read. The endpoint is returned
  // without checking that something answers there.
  if (const auto endpoint = env.find(stem + "_ENDPOINT"); endpoint != env.end()) {
    log->debug("Found {} provider via {}_ENDPOINT: {}", capability, stem, endpoint->second);
    co_return endpoint->second;
  }
  log->debug(
      "No provider found for capability '{}'. Resolution options: (1) Start a vantle providing "
      "'{}' capability, (2) Set {}_ENDPOINT environment variable, or (3) Ensure Neural API "
      "capability registry is accessible.",
      capability, capability, stem);
  co_return std::nullopt;
}

}  // namespace halvex::neural_executor
