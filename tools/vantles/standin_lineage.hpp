#pragma once

// The lineage methods of the security vantle (ferrox) that halvex's enrollment and lineage check
// call: deriving a device's lineage key from the family seed, mixing entropy into it, signing the
// lineage certificate and judging a family seed. Deterministic on purpose (HKDF, SHA-256 and the
// token key's Ed25519 signature), so that a test can recompute what halvex must have stored.
// Seeds and keys pass through here and never reach the log.

#include "standin_security.hpp"

#include <boost/json/value.hpp>

#include <optional>
#include <string_view>

namespace halvex::standin {

class LineageVantle {
 public:
  // The methods served, in the order listings show them.
  static constexpr std::string_view kMethods[] = {
      "genetic.derive_lineage_key",
      "genetic.mix_entropy",
      "crypto.sign",
      "lineage.verify",
  };
  // Signs with `security`'s key and encoding; `security` outlives this object.
  explicit LineageVantle(const SecurityVantle& security) : security_(security) {}

  // The answer to one of kMethods (or to the bare operation a Neural API's direct route sends
  // for a "genetic" method), or none when `method` is none of them.
  std::optional<Answer> call(std::string_view method, const boost::json::value* params) const;

 private:
  const SecurityVantle& security_;
};

}  // namespace halvex::standin
