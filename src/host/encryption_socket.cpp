/*
 * Builds a short list of socket names, then returns the first whose path in the directory passes
 * usable_derived_socket.
 */
#include "host/encryption_socket.hpp"

#include "base/unicode_text.hpp"
#include "host/listener_owner.hpp"

#include <vector>

namespace halvex::host {

std::optional<std::string> capability_socket_candidates(const std::filesystem::path& directory,
                                                        std::optional<std::string_view> provider,
                                                        std::string_view family_id) {
  // The order is the precedence. With provider "p" and family "f" the list is encryption.sock,
  // encryption-f.sock, p.sock, p-f.sock; an empty family leaves encryption.sock and p.sock, so no
  // name ends in a bare dash.
  std::vector<std::string> names{"encryption.sock"};
  if (!family_id.empty()) names.push_back("encryption-" + std::string(family_id) + ".sock");
  if (provider) {
    names.push_back(std::string(*provider) + ".sock");
    if (!family_id.empty()) {
      names.push_back(std::string(*provider) + "-" + std::string(family_id) + ".sock");
    }
  }
  for (const auto& name : names) {
    const std::filesystem::path candidate = directory / name;
    if (usable_derived_socket(candidate)) return base::utf8_lossy(candidate.native());
  }
  return std::nullopt;
}

}  // namespace halvex::host
