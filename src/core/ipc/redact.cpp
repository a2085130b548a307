#include "core/ipc/redact.hpp"

#include "base/ascii_case.hpp"
#include "base/json/read.hpp"
#include "base/json/write.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <fmt/format.h>

#include <array>

namespace halvex::core::ipc {
namespace {

bool contains_ignoring_case(std::string_view text, std::string_view word) {
  if (word.size() > text.size()) return false;
  for (std::size_t start = 0; start + word.size() <= text.size(); ++start) {
    if (base::equals_ignoring_ascii_case(text.substr(start, word.size()), word)) return true;
  }
  return false;
}

// A request that names a "purpose" asks for a signature or a derivation, and its "data" and
// "sources" are the material signed or mixed: a lineage certificate signs the derived seed, an
// entropy mix carries the derived key. Their names say nothing of that, so the purpose does.
bool carries_key_material(const boost::json::object& object, std::string_view name) {
  return (name == "data" || name == "sources") && object.contains("purpose");
}

void redact_in_place(boost::json::value& value, std::string_view mask) {
  if (auto* object = value.if_object()) {
    for (auto& member : *object) {
      if (is_secret_member_name(member.key()) || carries_key_material(*object, member.key())) {
        member.value() = boost::json::string(mask);
      } else {
        redact_in_place(member.value(), mask);
      }
    }
  } else if (auto* array = value.if_array()) {
    for (auto& element : *array) redact_in_place(element, mask);
  }
}

}  // namespace

bool names_a_secret(std::string_view name) {
  static constexpr std::array<std::string_view, 5> kSecretMarks = {"key", "seed", "secret", "token",
                                                                   "password"};
  for (auto mark : kSecretMarks) {
    if (contains_ignoring_case(name, mark)) return true;
  }
  return false;
}

bool refers_to_a_secret(std::string_view value) {
  const auto is_name_char = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  };
  for (std::size_t dollar = value.find('$'); dollar != std::string_view::npos;
       dollar = value.find('$', dollar + 1)) {
    std::size_t start = dollar + 1;
    if (start < value.size() && value[start] == '{') ++start;
    std::size_t end = start;
    while (end < value.size() && is_name_char(value[end])) ++end;
    if (names_a_secret(value.substr(start, end - start))) return true;
  }
  return false;
}

bool is_secret_member_name(std::string_view name) {
  // "hmac": a security vantle's answer to a handshake challenge proves possession of a secret.
  // "ciphertext" and "plaintext": a Dark Forest token travels to its beacon provider as the
  // ciphertext of a decrypt call, and what the provider decrypts is the family's secret.
  static constexpr std::array<std::string_view, 3> kSecretWords = {"hmac", "ciphertext",
                                                                   "plaintext"};
  // "attestation": an announce's attestation is a bearer token, sent on to be verified. Only the
  // member of that name: "attestation_verified" is the verdict, no secret.
  if (names_a_secret(name) || base::equals_ignoring_ascii_case(name, "attestation")) return true;
  for (auto word : kSecretWords) {
    if (contains_ignoring_case(name, word)) return true;
  }
  return false;
}

boost::json::value redact_secrets(const boost::json::value& value, std::string_view mask) {
  boost::json::value copy = value;
  redact_in_place(copy, mask);
  return copy;
}

std::string redact_json_text(std::string_view text) {
  auto parsed = json::read(text);
  if (!parsed) return fmt::format("<{} bytes, not JSON>", text.size());
  redact_in_place(*parsed, kRedacted);
  return json::to_text(*parsed);
}

std::string redacted_sorted_text(const boost::json::value& value) {
  return json::to_sorted_text(redact_secrets(value));
}

}  // namespace halvex::core::ipc
