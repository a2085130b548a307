#pragma once

// The capability registry file, "config/capability_registry.toml": translations grouped under
// their domain, with per-domain settings (a fallback provider, the kavrel signal and the
// domain's capability names), loaded into a TranslationRegistry at server start.
//
//   [translations.crypto]
//   "crypto.encrypt" = { provider = "ferrox", method = "chacha20_poly1305_encrypt" }
//
//   [domains.crypto]
//   provider = "ferrox"
//   kavrel = true
//   capabilities = ["crypto.encrypt"]

#include "base/toml_text.hpp"
#include "routing/capability_translation/registry.hpp"

#include <boost/system/result.hpp>

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::capability_translation::toml_loader {

// The path read, relative to the working directory.
inline constexpr std::string_view kRegistryFilePath = "config/capability_registry.toml";

struct TranslationEntry {
  std::string provider;  // empty: the domain's provider
  std::string method;
  bool kavrel = false;
};

struct DomainEntry {
  std::string provider;  // empty: none
  bool kavrel = false;
  std::vector<std::string> capabilities;
};

struct CapabilityRegistryDoc {
  // domain → semantic name → entry
  std::map<std::string, std::map<std::string, TranslationEntry>> translations;
  std::map<std::string, DomainEntry> domains;
};

// Decodes the document's text; the error describes the first problem: the TOML syntax, a
// missing key or a value of the wrong kind, with its place in the text where known.
boost::system::result<CapabilityRegistryDoc, base::TomlError> parse_registry_doc(
    std::string_view text);

// Registers the translations of the registry file into `registry`, providers' sockets resolved
// for `family_id`; the number of entries registered, or none when the file was not loaded
// (absent, unreadable or not a valid document), in which case nothing was registered.
std::optional<std::size_t> load_registry_file(TranslationRegistry& registry,
                                              std::string_view family_id);

}  // namespace halvex::capability_translation::toml_loader
