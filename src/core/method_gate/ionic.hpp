#pragma once

// Ionic bearer tokens as the Neural API sees them: "header.payload.signature", where only the
// payload (base64 JSON claims) is read here. Header and signature are opaque to halvex; the
// security vantle judges them, so claims decoded here mean nothing until it has confirmed the
// token (see verifier.hpp).

#include "base/json/decode.hpp"
#include "types/daroruradu.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::core::method_gate {

// The resource limits a token may carry. Every member is optional; an absent allowlist means
// the holder is not restricted to a list of methods.
struct ResourceEnvelope {
  std::optional<std::uint64_t> mem;
  std::optional<double> cpu;
  std::optional<std::uint64_t> timeout_ms;
  std::optional<std::vector<std::string>> method_allowlist;

  // {"cpu", "mem", "method_allowlist", "timeout_ms"}, every member present: null stands for an
  // absent limit, and for a processor limit that JSON cannot hold (NaN, infinities).
  boost::json::value to_json() const;

  // Reads an envelope object (or the array of its members in declared order): each member may
  // be missing or null; unknown members are skipped; a member of the wrong type is refused.
  // Repeated members are the caller's to refuse, since only the document's text shows them.
  static json::Decoded<ResourceEnvelope> from_json(const boost::json::value& value);

  friend bool operator==(const ResourceEnvelope&, const ResourceEnvelope&) = default;
};

// The claims of an ionic token. Missing members take these defaults; exp 0 means no expiry.
struct IonicTokenClaims {
  std::string iss;
  std::string sub;
  std::vector<std::string> scope;
  std::uint64_t iat = 0;
  std::uint64_t exp = 0;
  std::string jti;
  std::optional<ResourceEnvelope> resources;  // JSON null reads as absent

  // The claims in the token's middle part, or none when the token is not three "."-separated
  // parts, the middle part is not base64 (standard padded, standard unpadded or URL-safe
  // unpadded, tried in that order), or its text is not one claims object: a repeated member, a
  // member of the wrong type or any syntax error gives none. Judges no signature, issuer or time.
  static std::optional<IonicTokenClaims> decode(std::string_view token);

  friend bool operator==(const IonicTokenClaims&, const IonicTokenClaims&) = default;
};

// The kind of bond between gates or families: the collective's own record, with its JSON word
// (types::as_str), display word (types::display_name) and reader (types::read_bond_type).
using types::BondType;

}  // namespace halvex::core::method_gate
