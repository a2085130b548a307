#pragma once

// "composition.self_test": a cheap identity and liveness answer of a running server. A test swap
// asks a candidate executable the same question and accepts it only on "ok" true.

#include "base/error_chain.hpp"
#include "base/version.hpp"
#include "handlers/composition/composition_handlers.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <string_view>

namespace halvex::composition_handlers {

// The version this server reports as its own, and as the current one beside a candidate's.
inline constexpr std::string_view kCurrentVersion = base::kProgramVersion;

// Reads no params. Answers {"capability_registry": "available", "ipc": "json-rpc", "ok": true,
// "role": "orchestrator", "routes_loaded": true, "vantles_registered": the number of vantles the
// lifecycle manager holds, whatever their state, "version"}. Never fails.
boost::asio::awaitable<base::Result<boost::json::value>> handle_composition_self_test(
    const CompositionHandlers& handlers, boost::json::value params);

}  // namespace halvex::composition_handlers
