#pragma once

// Where the encryption provider's socket is looked for in a socket directory. The look is made
// afresh at every call.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace halvex::host {

// Looks for the encryption provider's socket in `directory`: "encryption.sock", then
// "encryption-<family>.sock", "<provider>.sock" and "<provider>-<family>.sock" (the family forms
// only when `family_id` is not empty, the provider forms only with a provider). The first path at
// which something of this user's or root's exists (symbolic links followed; another user's file
// is passed over with a warning, usable_derived_socket) is returned as text, invalid UTF-8
// replaced.
std::optional<std::string> capability_socket_candidates(const std::filesystem::path& directory,
                                                        std::optional<std::string_view> provider,
                                                        std::string_view family_id);

}  // namespace halvex::host
