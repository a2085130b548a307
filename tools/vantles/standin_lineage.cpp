#include "standin_lineage.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <openssl/evp.h>

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <utility>

namespace halvex::standin {
namespace {

// A 64-byte family seed is the only lineage this stand-in accepts.
constexpr std::size_t kFamilySeedBytes = 64;

// "a method requires the string members ..." for the first member missing, or none when all are
// there.
std::optional<RpcError> missing_text(std::string_view method, const boost::json::object* params,
                                     std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    if (!text_member(params, name)) {
      return invalid_params(fmt::format("{} requires a string '{}'", method, name));
    }
  }
  return std::nullopt;
}

crypto::Bytes sha256(const crypto::Bytes& bytes) {
  crypto::Bytes digest(32);
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != digest.size()) {
    // Not reachable with a working OpenSSL; an answer without a digest would be a wrong answer.
    std::abort();
  }
  return digest;
}

// {"key": b64(HKDF-SHA-256(decoded lineage_seed, info context)), "method": "hkdf-sha256"}.
Answer derive_lineage_key(std::string_view method, const boost::json::value* params) {
  const auto* object = object_params(params);
  if (auto missing = missing_text(method, object,
                                  {"our_family_id", "peer_family_id", "context", "lineage_seed"})) {
    return *missing;
  }
  auto seed = crypto::base64_decode(*text_member(object, "lineage_seed"));
  if (!seed || seed->empty()) {
    return invalid_params(
        fmt::format("{}: 'lineage_seed' must be standard base64 of at least one byte", method));
  }
  crypto::Key32 key = crypto::hkdf_sha256(*seed, *text_member(object, "context"));
  crypto::wipe(*seed);
  boost::json::object result;
  result["key"] = crypto::base64_encode(key);
  result["method"] = "hkdf-sha256";
  crypto::wipe(key);
  return result;
}

// {"mixed_seed": b64(SHA-256 of the decoded "data" of every source, in order)}.
Answer mix_entropy(std::string_view method, const boost::json::value* params) {
  const auto* object = object_params(params);
  if (auto missing = missing_text(method, object, {"purpose"})) return *missing;
  const auto* sources = object->if_contains("sources");
  if (!sources || !sources->is_array()) {
    return invalid_params(fmt::format("{} requires an array 'sources'", method));
  }
  crypto::Bytes input;
  for (const auto& source : sources->get_array()) {
    const auto data = text_member(source.if_object(), "data");
    auto bytes = data ? crypto::base64_decode(*data) : std::nullopt;
    if (!bytes) {
      return invalid_params(
          fmt::format("{}: every source needs a 'data' of standard base64", method));
    }
    input.insert(input.end(), bytes->begin(), bytes->end());
    crypto::wipe(*bytes);
  }
  crypto::Bytes mixed = sha256(input);
  crypto::wipe(input);
  boost::json::object result;
  result["mixed_seed"] = crypto::base64_encode(mixed);
  crypto::wipe(mixed);
  return result;
}

// {"valid": true, "generation": 1, "parent_id": family_id} for a 64-byte seed, else
// {"valid": false, "reason": "seed length"}.
Answer verify_lineage(std::string_view method, const boost::json::value* params) {
  const auto* object = object_params(params);
  if (auto missing = missing_text(method, object, {"family_id", "node_id", "seed"})) {
    return *missing;
  }
  auto seed = crypto::base64_decode(*text_member(object, "seed"));
  const bool whole = seed && seed->size() == kFamilySeedBytes;
  if (seed) crypto::wipe(*seed);
  boost::json::object result;
  result["valid"] = whole;
  if (whole) {
    result["generation"] = 1;
    result["parent_id"] = *text_member(object, "family_id");
  } else {
    result["reason"] = "seed length";
  }
  return result;
}

}  // namespace

std::optional<Answer> LineageVantle::call(std::string_view method,
                                          const boost::json::value* params) const {
  // A Neural API server that has no translation for a "genetic" method sends its bare
  // operation to the provider it discovered; both spellings are the same method here.
  if (method == "genetic.derive_lineage_key" || method == "derive_lineage_key") {
    return derive_lineage_key(method, params);
  }
  if (method == "genetic.mix_entropy" || method == "mix_entropy") {
    return mix_entropy(method, params);
  }
  if (method == "crypto.sign") return security_.sign(method, params);
  if (method == "lineage.verify") return verify_lineage(method, params);
  return std::nullopt;
}

}  // namespace halvex::standin
