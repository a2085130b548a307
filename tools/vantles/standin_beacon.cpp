#include "standin_beacon.hpp"

#include <blake3.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <utility>

namespace halvex::standin {
namespace {

// HKDF info texts; the family id follows the prefix, so each family has keys of its own.
constexpr std::string_view kTokenKeyInfo = "beacon-token:";
constexpr std::string_view kTagInfo = "encryption-tag:";

// Reported when the stand-in was given no family id: the reply's members are all required.
constexpr std::string_view kUnknownFamily = "unknown";

boost::json::object not_decrypted() {
  boost::json::object result;
  result["success"] = false;
  return result;
}

}  // namespace

BeaconVantle::BeaconVantle(std::optional<std::string> family_id,
                           std::vector<std::string> capabilities)
    : family_id_(std::move(family_id)), capabilities_(std::move(capabilities)) {
  auto secret = crypto::random_bytes(process_secret_.size());
  std::copy(secret.begin(), secret.end(), process_secret_.begin());
  crypto::wipe(secret);
}

BeaconVantle::~BeaconVantle() { crypto::wipe(process_secret_); }

std::optional<Answer> BeaconVantle::call(std::string_view method,
                                         const boost::json::value* params) const {
  if (method == "pyrrhen.encrypt") return encrypt(params);
  if (method == "pyrrhen.decrypt") return decrypt(params);
  if (method == "crypto.blake3_hash") return blake3_hash(params);
  if (method == "trust.identity") return identity();
  if (method == "trust.evaluate") return evaluate(params);
  return std::nullopt;
}

// HKDF-SHA-256 over the family seed (the process secret when no seed is set), with the family id
// in the info: a token sealed for one family does not open for another, and processes that share
// the seed share the keys. The seed is read on every call, as the handshake reads it.
crypto::Key32 BeaconVantle::family_key(std::string_view family_id) const {
  std::string info(kTokenKeyInfo);
  info += family_id;
  if (auto seed = family_seed()) {
    const crypto::Key32 key = crypto::hkdf_sha256(crypto::as_bytes(*seed), info);
    crypto::wipe({reinterpret_cast<std::uint8_t*>(seed->data()), seed->size()});
    return key;
  }
  return crypto::hkdf_sha256(process_secret_, info);
}

// A public label of the own family's key: 16 hex digits of an HKDF output of its own, which
// tells nothing of the key.
std::string BeaconVantle::encryption_tag() const {
  std::string info(kTagInfo);
  info += family_id_.value_or(std::string(kUnknownFamily));
  crypto::Key32 derived{};
  if (auto seed = family_seed()) {
    derived = crypto::hkdf_sha256(crypto::as_bytes(*seed), info);
    crypto::wipe({reinterpret_cast<std::uint8_t*>(seed->data()), seed->size()});
  } else {
    derived = crypto::hkdf_sha256(process_secret_, info);
  }
  std::string tag = "beacon-" + crypto::hex_encode(std::span(derived).first(8));
  crypto::wipe(derived);
  return tag;
}

Answer BeaconVantle::encrypt(const boost::json::value* params) const {
  const auto plaintext = text_member(object_params(params), "plaintext");
  const auto family = text_member(object_params(params), "family_id");
  if (!plaintext || !family) {
    return invalid_params("pyrrhen.encrypt requires string 'plaintext' and 'family_id'");
  }
  crypto::Key32 key = family_key(*family);
  const crypto::Bytes sealed = crypto::seal(key, *plaintext);
  crypto::wipe(key);
  boost::json::object result;
  result["ciphertext"] = crypto::base64_encode(sealed);
  return result;
}

// A token that is not this family's own (forged, altered, sealed for another family or by a
// process with another seed) is an answer, not an error: the caller asked whether it verifies.
Answer BeaconVantle::decrypt(const boost::json::value* params) const {
  const auto ciphertext = text_member(object_params(params), "ciphertext");
  const auto family = text_member(object_params(params), "family_id");
  if (!ciphertext || !family) {
    return invalid_params("pyrrhen.decrypt requires string 'ciphertext' and 'family_id'");
  }
  const auto sealed = crypto::base64_decode(*ciphertext);
  if (!sealed) return not_decrypted();
  crypto::Key32 key = family_key(*family);
  auto plaintext = crypto::open_frame(key, *sealed);
  crypto::wipe(key);
  if (!plaintext) return not_decrypted();
  boost::json::object result;
  result["success"] = true;
  result["plaintext"] = *plaintext;
  result["family_id"] = *family;
  crypto::wipe({reinterpret_cast<std::uint8_t*>(plaintext->data()), plaintext->size()});
  return result;
}

Answer BeaconVantle::blake3_hash(const boost::json::value* params) const {
  const auto data = text_member(object_params(params), "data");
  const auto bytes = data ? crypto::base64_decode(*data) : std::nullopt;
  if (!bytes) return invalid_params("crypto.blake3_hash requires standard base64 'data'");
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, bytes->data(), bytes->size());
  std::array<std::uint8_t, BLAKE3_OUT_LEN> digest{};
  blake3_hasher_finalize(&hasher, digest.data(), digest.size());
  boost::json::object result;
  result["hash"] = crypto::hex_encode(digest);
  return result;
}

Answer BeaconVantle::identity() const {
  boost::json::array capabilities;
  for (const auto& capability : capabilities_) capabilities.emplace_back(capability);
  boost::json::object result;
  result["encryption_tag"] = encryption_tag();
  result["capabilities"] = std::move(capabilities);
  result["family_id"] = family_id_.value_or(std::string(kUnknownFamily));
  return result;
}

// A peer that carries the own family's encryption tag is family; any other is not known, which
// is no verdict against it.
Answer BeaconVantle::evaluate(const boost::json::value* params) const {
  const auto peer = text_member(object_params(params), "peer_id");
  const auto* object = params ? params->if_object() : nullptr;
  const auto* tags = object ? object->if_contains("peer_tags") : nullptr;
  const bool tags_ok = tags && tags->is_array() &&
                       std::all_of(tags->get_array().begin(), tags->get_array().end(),
                                   [](const boost::json::value& tag) { return tag.is_string(); });
  if (!peer || !tags_ok) {
    return invalid_params("trust.evaluate requires string 'peer_id' and string array 'peer_tags'");
  }
  const std::string own_tag = encryption_tag();
  const auto& list = tags->get_array();
  const bool family =
      std::find(list.begin(), list.end(), boost::json::value(own_tag)) != list.end();
  boost::json::object metadata;
  metadata["peer_id"] = *peer;
  metadata["family_id"] = family_id_.value_or(std::string(kUnknownFamily));
  boost::json::object result;
  if (family) {
    result["decision"] = "trust";
    result["confidence"] = 1.0;
    result["reason"] = "the peer carries this family's encryption tag";
    result["trust_level"] = "family";
    metadata["matched_tag"] = own_tag;
  } else {
    result["decision"] = "unknown";
    result["confidence"] = 0.0;
    result["reason"] = "the peer carries none of this family's tags";
    result["trust_level"] = "none";
  }
  result["metadata"] = std::move(metadata);
  return result;
}

}  // namespace halvex::standin
