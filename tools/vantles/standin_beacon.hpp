#pragma once

// The family methods of the security vantle (ferrox) that halvex's API relies on: beacon tokens
// sealed to a family ("pyrrhen.encrypt" / "pyrrhen.decrypt"), the BLAKE3 hash of the lineage
// hash ("crypto.blake3_hash"), and the trust identity and evaluation ("trust.identity",
// "trust.evaluate").

#include "standin_crypto.hpp"
#include "standin_security.hpp"

#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::standin {

class BeaconVantle {
 public:
  // The methods served, in the order listings show them.
  static constexpr std::string_view kMethods[] = {
      "pyrrhen.encrypt", "pyrrhen.decrypt", "crypto.blake3_hash",
      "trust.identity",  "trust.evaluate",
  };
  // The capabilities these methods are found under, beside the vantle's own.
  static constexpr std::string_view kCapabilities[] = {"beacon", "crypto", "trust"};

  // `family_id` is the stand-in's own family (none when it was given none); `capabilities` is
  // what "trust.identity" reports.
  BeaconVantle(std::optional<std::string> family_id, std::vector<std::string> capabilities);
  BeaconVantle(const BeaconVantle&) = delete;
  BeaconVantle& operator=(const BeaconVantle&) = delete;
  ~BeaconVantle();

  // The answer to one of kMethods, or none when `method` is not one of them.
  std::optional<Answer> call(std::string_view method, const boost::json::value* params) const;

 private:
  crypto::Key32 family_key(std::string_view family_id) const;
  std::string encryption_tag() const;

  Answer encrypt(const boost::json::value* params) const;
  Answer decrypt(const boost::json::value* params) const;
  Answer blake3_hash(const boost::json::value* params) const;
  Answer identity() const;
  Answer evaluate(const boost::json::value* params) const;

  std::optional<std::string> family_id_;
  std::vector<std::string> capabilities_;
  // Stands in for the family seed when none is set, so that tokens still round-trip within
  // this process (and only within it).
  crypto::Key32 process_secret_{};
};

}  // namespace halvex::standin
