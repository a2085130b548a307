#include "core/method_gate/ionic.hpp"

#include "base/encoding.hpp"
#include "base/json/read.hpp"
#include "types/record_members.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cmath>

namespace halvex::core::method_gate {
namespace {

const json::RecordShape kEnvelopeShape{
    "struct ResourceEnvelope", {"mem", "cpu", "timeout_ms", "method_allowlist"}, 0};

const json::RecordShape kClaimsShape{
    "struct IonicTokenClaims", {"iss", "sub", "scope", "iat", "exp", "jti", "resources"}, 0};

constexpr std::size_t kResourcesIndex = 6;

// Fills `out` from the member when it is present; the member's conversion error otherwise.
template <class T, class Convert>
json::Decoded<void> take(const boost::json::value* member, T& out, Convert convert) {
  if (!member) return {};
  auto converted = convert(*member);
  if (!converted) return converted.error();
  out = std::move(*converted);
  return {};
}

// As `take`, for members where JSON null means absent.
template <class T, class Convert>
json::Decoded<void> take_optional(const boost::json::value* member, std::optional<T>& out,
                                  Convert convert) {
  if (!member || member->is_null()) return {};
  auto converted = convert(*member);
  if (!converted) return converted.error();
  out = std::move(*converted);
  return {};
}

json::Decoded<IonicTokenClaims> read_claims(std::string_view text) {
  auto document = json::read_document(text, {.duplicates = json::Duplicates::kRecord});
  if (!document) return document.error();
  auto repeated = types::refuse_repeated_members(*document, "", kClaimsShape, "IonicTokenClaims");
  if (!repeated) return repeated.error();
  auto fields = json::record_fields(document->value, kClaimsShape);
  if (!fields) return fields.error();

  IonicTokenClaims claims;
  for (auto step : {take(fields->get(0), claims.iss, json::get_string),
                    take(fields->get(1), claims.sub, json::get_string),
                    take(fields->get(2), claims.scope, json::get_string_list),
                    take(fields->get(3), claims.iat, json::get_int<std::uint64_t>),
                    take(fields->get(4), claims.exp, json::get_int<std::uint64_t>),
                    take(fields->get(5), claims.jti, json::get_string)}) {
    if (!step) return step.error();
  }

  const auto* resources = fields->optional(kResourcesIndex);
  if (resources) {
    // The envelope's own members may not repeat either; its place in the document depends on
    // whether the claims came as an object or as an array.
    const std::string pointer = document->value.is_array() ? "/6" : "/resources";
    auto nested =
        types::refuse_repeated_members(*document, pointer, kEnvelopeShape, "ResourceEnvelope");
    if (!nested) return nested.error();
    auto envelope = ResourceEnvelope::from_json(*resources);
    if (!envelope) return envelope.error();
    claims.resources = std::move(*envelope);
  }
  return claims;
}

// The middle part of a token of exactly three parts.
std::optional<std::string_view> payload_part(std::string_view token) {
  const auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = token.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  if (token.find('.', second + 1) != std::string_view::npos) return std::nullopt;
  return token.substr(first + 1, second - first - 1);
}

// Issuers differ in the base64 form they write, so the three common ones are each accepted; each
// decoder is strict on its own, so a padded payload never mixes in URL-safe characters.
std::optional<base::Bytes> decode_payload(std::string_view payload) {
  if (auto bytes = base::base64_decode(payload)) return std::move(*bytes);
  if (auto bytes = base::base64_decode_unpadded(payload)) return std::move(*bytes);
  if (auto bytes = base::base64url_decode_unpadded(payload)) return std::move(*bytes);
  return std::nullopt;
}

}  // namespace

boost::json::value ResourceEnvelope::to_json() const {
  // Members in ascending byte order of their names, as every JSON object halvex writes.
  boost::json::object out;
  if (cpu && std::isfinite(*cpu)) {
    out.emplace("cpu", *cpu);
  } else {
    out.emplace("cpu", nullptr);
  }
  if (mem) {
    out.emplace("mem", *mem);
  } else {
    out.emplace("mem", nullptr);
  }
  if (method_allowlist) {
    boost::json::array list;
    list.reserve(method_allowlist->size());
    for (const auto& method : *method_allowlist) list.emplace_back(method);
    out.emplace("method_allowlist", std::move(list));
  } else {
    out.emplace("method_allowlist", nullptr);
  }
  if (timeout_ms) {
    out.emplace("timeout_ms", *timeout_ms);
  } else {
    out.emplace("timeout_ms", nullptr);
  }
  return out;
}

json::Decoded<ResourceEnvelope> ResourceEnvelope::from_json(const boost::json::value& value) {
  auto fields = json::record_fields(value, kEnvelopeShape);
  if (!fields) return fields.error();
  ResourceEnvelope envelope;
  for (auto step :
       {take_optional(fields->get(0), envelope.mem, json::get_int<std::uint64_t>),
        take_optional(fields->get(1), envelope.cpu, json::get_f64),
        take_optional(fields->get(2), envelope.timeout_ms, json::get_int<std::uint64_t>),
        take_optional(fields->get(3), envelope.method_allowlist, json::get_string_list)}) {
    if (!step) return step.error();
  }
  return envelope;
}

std::optional<IonicTokenClaims> IonicTokenClaims::decode(std::string_view token) {
  const auto payload = payload_part(token);
  if (!payload) return std::nullopt;
  const auto bytes = decode_payload(*payload);
  if (!bytes) return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  auto claims = read_claims(text);
  if (!claims) return std::nullopt;
  return std::move(*claims);
}

}  // namespace halvex::core::method_gate
