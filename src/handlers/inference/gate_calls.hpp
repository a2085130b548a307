#pragma once

// The pieces the inference handlers share: the logger, the time limit and the errors of a call to
// a remote gate, and the reading of a text parameter.

#include "base/error_chain.hpp"
#include "core/ipc/connection.hpp"

#include <spdlog/logger.h>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace halvex::inference_handlers::detail {

std::shared_ptr<spdlog::logger> inference_log();

// A gate's reply is waited for this long, as any call made straight to an endpoint.
inline constexpr std::chrono::seconds kGateCallLimit{30};

// `context` over the client's failure; a gate's own JSON-RPC error answer stays attached, so the
// server answers its client with the gate's code and message.
base::ErrorChain gate_call_failure(std::string context, const core::ipc::IpcError& error);

// The text member `key` of params; none when params is not an object or the member is not a text.
const boost::json::string* string_member(const boost::json::value& params, std::string_view key);

}  // namespace halvex::inference_handlers::detail
