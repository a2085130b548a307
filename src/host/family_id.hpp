#pragma once

// The family id: the short text by which halvex names the family this gate belongs to, in
// family-scoped socket names, registrations and replies.

#include <filesystem>
#include <string>
#include <vector>

namespace halvex::host {

// The places searched for the family seed file ".family.seed", in the order they are tried,
// built afresh from the environment:
//   1. ".family.seed" in the current directory;
//   2. D/halvex/.family.seed, where D is XDG_DATA_HOME when present (even when empty), else
//      HOME/.local/share, else ./.local/share;
//   3-5. /media/USER/{halvex, halvex1/halvex, halvex21/halvex}/.family.seed, when USER is present
//      (removable media labelled halvex, halvex1 or halvex21).
std::vector<std::filesystem::path> family_seed_search_list();

// The family id of this gate; never fails. A usable seed file (at least 32 bytes) in the search
// list comes first: its first 8 bytes as 16 lowercase hex digits. Otherwise FAMILY_ID when it is
// not empty, then HALVEX_FAMILY_ID when it is not empty, each returned unchanged; the retired
// prototype tag "nat0" is ignored in both. Otherwise "default", the development fallback.
// Nothing is cached: every call reads the environment and the seed files again. The seed bytes
// are family secrets and are never logged or kept.
std::string discover_family_id();

}  // namespace halvex::host
