#pragma once

// How node handlers call vantles: one timed exchange of a request line and a response line, and
// the wrappers that give the failures of the steps around a call their uniform wording. Errors
// are chains: the message of the step on top, what went wrong below it.

#include "base/error_chain.hpp"
#include "base/json/read.hpp"
#include "core/ipc/connection.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <boost/system/result.hpp>

#include <fmt/format.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>

namespace halvex::neural_executor {

// The longest response line a node call takes in, newline excluded: a peer that sends more
// without a line end gets a read error instead of our memory.
inline constexpr std::size_t kMaxNodeResponseBytes = 16 * 1024 * 1024;

// The timeout the node handlers give a node call.
inline constexpr std::chrono::seconds kNodeCallTimeout{30};

// Writes `request` (serialised JSON, without a line end) and "\n" on `stream`, which the call
// takes over and closes, within `timeout`, then reads one response line within `timeout` of the
// write and parses it. Errors: the write's or the read's I/O error as it is; "Write timeout
// ({timeout}) to {peer}" and "Read timeout ({timeout}) from {peer}" (the timeout in its debug
// form, 30s); "Invalid JSON response from {peer}" over the parser's
// error, also when the peer closed without a line. The parsed value is returned whatever its
// shape: judging a JSON-RPC response is the caller's business.
boost::asio::awaitable<base::Result<boost::json::value>> timed_line_call(
    core::ipc::IpcStream stream, std::chrono::nanoseconds timeout, std::string request,
    std::string peer);

// The error-context wrappers: each passes a successful step through unchanged and dresses a
// failed one in its message.

// Parsing the JSON text of a decrypted frame: "Invalid decrypted JSON response from {peer}" over
// the parser's error.
inline base::Result<boost::json::value> context_invalid_decrypted_json(
    boost::system::result<halvex::json::Document, halvex::json::ReadError> parsed,
    std::string_view peer) {
  if (parsed) return std::move(parsed->value);
  return base::ErrorChain::from_json(parsed.error().message)
      .context(fmt::format("Invalid decrypted JSON response from {}", peer));
}

// Reading and decrypting one encrypted frame: "decrypt_frame failed for {peer}" over the frame
// error.
template <class T>
base::Result<T> context_decrypt_frame_failed(base::Result<T> step, std::string_view peer) {
  if (step) return step;
  return std::move(step.error()).context(fmt::format("decrypt_frame failed for {}", peer));
}

// A health check run under `limit` (what with_deadline answered: none when the limit passed):
// "Health check timeout after {limit}s".
template <class T>
base::Result<T> context_health_check_timeout(std::optional<T> outcome, std::chrono::seconds limit) {
  if (outcome) return std::move(*outcome);
  return base::ErrorChain::from_io(make_error_code(boost::system::errc::timed_out),
                                   fmt::format("Health check timeout after {}s", limit.count()));
}

// Any failed step: the caller's message over the step's error (the node handlers use
// "Failed to connect to {target} at {address}").
template <class T>
base::Result<T> context_wrap_error(base::Result<T> step, std::string message) {
  if (step) return step;
  return std::move(step.error()).context(std::move(message));
}

// A step run under a time limit, when the limit passed (none): the caller's message alone (the
// node handlers use "Timeout connecting to {target} at {address}").
template <class T>
base::Result<T> context_wrap_error_b(std::optional<T> outcome, std::string message) {
  if (outcome) return std::move(*outcome);
  return base::ErrorChain::from_io(make_error_code(boost::system::errc::timed_out),
                                   std::move(message));
}

}  // namespace halvex::neural_executor
