#pragma once

// Screening of JSON texts before they reach a log: the values of members whose names suggest a
// secret are replaced, so that trace logs of requests and responses never carry tokens, keys,
// seeds or passwords in the clear.

#include <boost/json/value.hpp>

#include <string>
#include <string_view>

namespace halvex::core::ipc {

// What a screened value shows instead of the secret.
inline constexpr std::string_view kRedacted = "[REDACTED]";

// True when a variable's or an environment entry's name marks its value as a secret: the name
// holds KEY, SEED, SECRET, TOKEN or PASSWORD in any letter case ("API_TOKEN", "family_seed",
// "apiKey"). Such a value is never logged, and such an entry is never read as anything else (a
// gate's endpoint, for one).
bool names_a_secret(std::string_view name);

// True when `value` takes text from a variable that names_a_secret ("$NAME" or "${NAME}"): what
// it expands to is as secret as that variable.
bool refers_to_a_secret(std::string_view value);

// True when `name` names_a_secret, contains "hmac", "ciphertext" or "plaintext", or is
// "attestation", in any letter case ("api_key", "sessionToken", "FAMILY_SEED").
bool is_secret_member_name(std::string_view name);

// What graph nodes show in their log lines instead of a secret, as they do for run variables.
inline constexpr std::string_view kMasked = "***";

// `value` with the value of every secret-named member, at any depth, replaced by `mask`; so are
// "data" and "sources" in an object that also has a "purpose" (what is signed or mixed).
boost::json::value redact_secrets(const boost::json::value& value,
                                  std::string_view mask = kRedacted);

// The sorted compact text (json::to_sorted_text) of `value` screened by redact_secrets: what a
// command prints of an answer or an error a peer sent.
std::string redacted_sorted_text(const boost::json::value& value);

// The compact text of `text` screened by redact_secrets. A text that is not JSON cannot be
// screened and is shown only by its length.
std::string redact_json_text(std::string_view text);

}  // namespace halvex::core::ipc
