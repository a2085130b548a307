#include "routing/capability_call/call_request.hpp"

#include "base/json/number.hpp"
#include "routing/capability_call/verdict_members.hpp"

#include <boost/json/object.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <string_view>
#include <system_error>
#include <utility>

namespace halvex::capability_call {

namespace bj = boost::json;

namespace {

// A century: beyond any forward limit, within the range of a nanosecond duration.
constexpr std::uint64_t kLongestTimeoutMs = 100ULL * 365 * 24 * 3600 * 1000;

// Any JSON number, as a double.
std::optional<double> any_number(const bj::value* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  return value->to_number<double>();
}

// The shortest decimal form that reads back as `value`, never with an exponent: 4.0 is "4",
// 2.5 is "2.5".
std::string plain_decimal(double value) {
  std::array<char, 400> buffer{};
  const auto [end, ec] =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", value);
  return std::string(buffer.data(), end);
}

// The caller's requested resources against the limits of its token's envelope.
base::Result<void> check_resources(const bj::object& params, const bj::value& envelope) {
  const bj::value* requested = params.if_contains("args");
  if (requested == nullptr) requested = params.if_contains("params");
  if (requested == nullptr || !requested->is_object() || requested->get_object().empty()) {
    return {};
  }
  const auto& wanted = requested->get_object();
  const bj::object* limits = envelope.if_object();
  if (limits == nullptr || limits->empty()) return {};

  const auto mem_bytes = json::whole_count(wanted.if_contains("mem_bytes"));
  const auto mem = json::whole_count(limits->if_contains("mem"));
  if (mem_bytes && mem && *mem_bytes > *mem) {
    return base::ErrorChain::because(fmt::format(
        "Resource envelope violation: requested mem_bytes ({}) exceeds token limit ({})",
        *mem_bytes, *mem));
  }
  const auto cpu_cores = any_number(wanted.if_contains("cpu_cores"));
  const auto cpu = any_number(limits->if_contains("cpu"));
  if (cpu_cores && cpu && *cpu_cores > *cpu) {
    return base::ErrorChain::because(fmt::format(
        "Resource envelope violation: requested cpu_cores ({}) exceeds token limit ({})",
        plain_decimal(*cpu_cores), plain_decimal(*cpu)));
  }
  return {};
}

}  // namespace

base::Result<CapabilityCallRequest> parse_capability_call(bj::value params) {
  CapabilityCallRequest call;
  bj::object* object = params.if_object();
  if (object != nullptr) {
    const bj::value* trace = object->if_contains("_routing_trace");
    call.routing_trace = trace != nullptr && trace->is_bool() && trace->get_bool();
  }

  const bj::value* capability = object ? object->if_contains("capability") : nullptr;
  if (capability == nullptr || !capability->is_string()) {
    return base::ErrorChain::because("Missing 'capability' field");
  }
  const std::string_view capability_text = capability->get_string();
  if (const bj::value* operation = object->if_contains("operation");
      operation != nullptr && operation->is_string()) {
    call.capability = capability_text;
    call.operation = operation->get_string();
  } else {
    const auto dot = capability_text.find('.');
    if (dot == std::string_view::npos) {
      return base::ErrorChain::because(
          fmt::format("Missing 'operation' field and capability '{}' has no dotted operation",
                      capability_text));
    }
    call.capability = capability_text.substr(0, dot);
    call.operation = capability_text.substr(dot + 1);
  }

  const bj::value* envelope = object->if_contains(kResourceEnvelopeMember);
  if (envelope != nullptr && envelope->is_object()) {
    if (const auto timeout_ms =
            json::whole_count(envelope->get_object().if_contains("timeout_ms"))) {
      // Held back from the clock type's overflow; the router's own limit is far below it anyway.
      call.timeout = std::chrono::milliseconds(std::min(*timeout_ms, kLongestTimeoutMs));
    }
  }
  if (envelope != nullptr) {
    if (auto checked = check_resources(*object, *envelope); !checked) return checked.error();
  }

  // The params are this call's own: their args are moved into the record, not copied.
  if (bj::value* args = object->if_contains("args")) {
    call.args = std::move(*args);
  } else if (bj::value* inner = object->if_contains("params")) {
    call.args = std::move(*inner);
  } else {
    call.args = bj::object();
  }
  // The limits of the caller's claims and the verdict on its token are halvex's alone to give
  // (the server wrote them into `params`): members of those names the caller put into its own
  // args are replaced by halvex's, or dropped where halvex gave none.
  keep_own_verdict(call.args, envelope, object->if_contains(kTokenVerifiedMember));
  if (bj::object* args = call.args.if_object()) {
    if (const bj::value* token = object->if_contains("_bearer_token")) {
      (*args)["_bearer_token"] = *token;
    }
  }

  if (const bj::value* gate = object->if_contains("gate"); gate != nullptr && gate->is_string()) {
    call.gate = std::string(gate->get_string());
  }
  return call;
}

}  // namespace halvex::capability_call
