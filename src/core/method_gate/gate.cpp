#include "core/method_gate/gate.hpp"

#include "base/debug_form.hpp"
#include "base/json/values.hpp"
#include "base/log_compiled.hpp"
#include "base/log_targets.hpp"
#include "base/logging.hpp"
#include "base/unicode_case.hpp"
#include "core/method_gate/verifier.hpp"
#include "host/env_settings.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <spdlog/spdlog.h>

#include <array>
#include <chrono>
#include <cmath>
#include <iterator>
#include <utility>

namespace halvex::core::method_gate {
namespace {

// Methods that tell a caller about the server and about its own standing; a caller needs them
// before it can hold a token, so they never need one.
constexpr std::array<std::string_view, 7> kPublicMethods = {
    "auth.mode",        "auth.check",      "auth.peer_info",   "identity.get",
    "lifecycle.status", "capability.list", "capabilities.list"};

// Methods that drive this machine's own graphs and deployments: local callers are the operator.
constexpr std::array<std::string_view, 3> kLocalOnlyPrefixes = {"composition.", "graph.",
                                                                "deploy."};

bool is_public(std::string_view method) {
  if (method.starts_with("health.")) return true;
  for (auto name : kPublicMethods) {
    if (name == method) return true;
  }
  return false;
}

bool is_local_operation(std::string_view method) {
  for (auto prefix : kLocalOnlyPrefixes) {
    if (method.starts_with(prefix)) return true;
  }
  return false;
}

// "*" covers everything; "a.b.*" covers every method under "a.b." but not "a.b" itself; any other
// entry covers exactly the method of its name.
bool entry_covers(std::string_view entry, std::string_view method) {
  if (entry == "*") return true;
  if (entry.ends_with(".*")) {
    const auto prefix = entry.substr(0, entry.size() - 2);
    if (method.size() > prefix.size() && method.starts_with(prefix) &&
        method[prefix.size()] == '.') {
      return true;
    }
  }
  return entry == method;
}

// Whole seconds since the Unix epoch, or none while the clock reads earlier than the epoch.
std::optional<std::uint64_t> unix_seconds_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

bool is_expired(std::uint64_t exp, std::optional<std::uint64_t> now) {
  return exp != 0 && now && *now > exp;
}

// Why the claims do not admit the call, or none when they do. The order matters: an expired
// token is reported as such whatever it covers.
std::optional<std::string_view> refusal_reason(const IonicTokenClaims& claims,
                                               std::string_view method) {
  if (is_expired(claims.exp, unix_seconds_now())) return "expired token";
  bool covered = false;
  for (const auto& entry : claims.scope) {
    if (entry_covers(entry, method)) {
      covered = true;
      break;
    }
  }
  if (!covered) return "token scope does not cover method";
  if (claims.resources && claims.resources->method_allowlist) {
    const auto& allowlist = *claims.resources->method_allowlist;
    bool listed = false;
    for (const auto& allowed : allowlist) {
      if (allowed == method) {
        listed = true;
        break;
      }
    }
    if (!listed) return "method not in resource envelope allowlist";
  }
  return std::nullopt;
}

// The method is the caller's text, so it is quoted and escaped: a crafted name cannot forge or
// split a log line.
// Written straight into one text, as the debug form shows the peer's optional numbers (Some(n)
// or None): this line goes out with every call of a permissive gate. The text is a buffer of the
// thread's own, kept from call to call, good until the thread's next call: the line takes it at
// once.
std::string_view caller_fields(std::string_view method, const CallerContext& context) {
  std::optional<std::uint32_t> uid;
  std::optional<std::int32_t> pid;
  if (context.peer) {
    uid = context.peer->uid;
    pid = context.peer->pid;
  }
  thread_local std::string kept;
  std::string& out = kept;
  out.assign(" method=");
  base::append_debug_quoted(out, method);
  const auto append_number = [&out](std::string_view name, const auto& number) {
    out += name;
    if (number) {
      fmt::format_to(std::back_inserter(out), "Some({})", *number);
    } else {
      out += "None";
    }
  };
  append_number(" caller_uid=", uid);
  append_number(" caller_pid=", pid);
  out += " origin=";
  out += to_string(context.origin);
  return out;
}

boost::json::value finite_or_null(const std::optional<double>& number) {
  if (number && std::isfinite(*number)) return boost::json::value(*number);
  return boost::json::value(nullptr);
}

}  // namespace

std::string_view to_string(CallerOrigin origin) {
  switch (origin) {
    case CallerOrigin::Unix:
      return "Unix";
    case CallerOrigin::Loopback:
      return "Loopback";
    case CallerOrigin::Remote:
      return "Remote";
  }
  return "Remote";
}

boost::asio::awaitable<CallerContext> CallerContext::from_bearer_token(
    std::optional<std::string> token, std::optional<std::filesystem::path> verifier_socket,
    CallerOrigin origin, std::optional<PeerCredentials> peer) {
  CallerContext context;
  context.origin = origin;
  context.peer = peer;
  if (!token) co_return context;
  context.bearer_token = *token;
  if (verifier_socket) {
    std::filesystem::path socket = std::move(*verifier_socket);
    std::string text = std::move(*token);
    context.claims = co_await verify_ionic_token(std::move(socket), std::move(text));
  }
  co_return context;
}

GateMode gate_mode_from_env() {
  const auto value = host::env_text("HALVEX_AUTH_MODE");
  if (!value) return GateMode{};
  const auto lowered = base::to_lower_full(*value);
  return GateMode{lowered == "enforce" || lowered == "enforced" || lowered == "strict"};
}

std::optional<types::JsonRpcError> MethodGate::check(GateMode mode, std::string_view method,
                                                     const CallerContext& context) {
  if (is_public(method)) return std::nullopt;
  if (is_local_operation(method) && context.origin != CallerOrigin::Remote) return std::nullopt;

  if (!context.claims) {
    const auto log = base::module_logger(base::log_targets::kMethodGate);
    if (mode.enforce) {
      log->warn("method gate: REJECTED unauthenticated call to protected method{}",
                caller_fields(method, context));
      return types::JsonRpcError::permission_denied(method);
    }
    base::log_compiled(
        *log, spdlog::level::warn,
        FMT_COMPILE(
            "method gate: unauthenticated call to protected method (permissive — allowing){}"),
        caller_fields(method, context));
    return std::nullopt;
  }

  const auto reason = refusal_reason(*context.claims, method);
  if (!reason) return std::nullopt;
  const auto log = base::module_logger(base::log_targets::kMethodGate);
  const auto method_field = base::debug_quoted(method);
  if (mode.enforce) {
    log->warn("method gate: REJECTED — {} method={}", *reason, method_field);
    return types::JsonRpcError::permission_denied(method);
  }
  log->warn("method gate: {} (permissive — allowing) method={}", *reason, method_field);
  return std::nullopt;
}

boost::json::value handle_auth_mode(GateMode mode) {
  boost::json::object out;
  out.emplace("mode", mode.text());
  return out;
}

boost::json::value handle_auth_check(GateMode mode, const CallerContext& context) {
  // Members are put in ascending byte order of their names, as every JSON object halvex writes.
  const auto* claims = context.claims ? &*context.claims : nullptr;
  const auto* envelope = claims && claims->resources ? &*claims->resources : nullptr;

  boost::json::object out;
  out.emplace("authenticated", context.bearer_token.has_value());
  out.emplace("enforcement", mode.text());
  if (claims) {
    const auto now = unix_seconds_now();
    std::uint64_t expires_in = 0;
    if (claims->exp != 0) {
      if (!now) {
        expires_in = claims->exp;
      } else if (claims->exp > *now) {
        expires_in = claims->exp - *now;
      }
    }
    out.emplace("expired", is_expired(claims->exp, now));
    out.emplace("expires_in", expires_in);
  }
  if (envelope) out.emplace("has_resource_envelope", true);
  out.emplace("mode", mode.text());
  if (envelope) {
    boost::json::object limits;
    limits.emplace("cpu", finite_or_null(envelope->cpu));
    limits.emplace("mem", json::value_or_null(envelope->mem));
    if (envelope->method_allowlist) {
      limits.emplace("method_allowlist_count",
                     static_cast<std::uint64_t>(envelope->method_allowlist->size()));
    } else {
      limits.emplace("method_allowlist_count", nullptr);
    }
    limits.emplace("timeout_ms", json::value_or_null(envelope->timeout_ms));
    out.emplace("resource_envelope", std::move(limits));
  }
  if (claims) {
    out.emplace("scope", json::text_array(claims->scope));
    out.emplace("scopes", json::text_array(claims->scope));
    out.emplace("subject", claims->sub);
  }
  out.emplace("verified", claims != nullptr);
  return out;
}

boost::json::value handle_auth_peer_info(const CallerContext& context) {
  boost::json::object out;
  out.emplace("has_token", context.bearer_token.has_value());
  out.emplace("origin", to_string(context.origin));
  if (context.peer && context.peer->pid) {
    out.emplace("peer_pid", *context.peer->pid);
  } else {
    out.emplace("peer_pid", nullptr);
  }
  if (context.peer) {
    out.emplace("peer_uid", context.peer->uid);
  } else {
    out.emplace("peer_uid", nullptr);
  }
  return out;
}

}  // namespace halvex::core::method_gate
