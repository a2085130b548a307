#pragma once

// The pieces "inference.gates" and "inference.schedule" share: the logger and the errors of a
// call to a remote gate.

#include "base/error_chain.hpp"
#include "core/ipc/connection.hpp"

#include <spdlog/logger.h>

#include <memory>
#include <string>

namespace halvex::inference_handlers::detail {

std::shared_ptr<spdlog::logger> inference_log();

// `context` over the client's failure; a gate's own JSON-RPC error answer stays attached, so the
// server answers its client with the gate's code and message.
base::ErrorChain gate_call_failure(std::string context, const core::ipc::IpcError& error);

}  // namespace halvex::inference_handlers::detail
