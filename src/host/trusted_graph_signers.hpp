#pragma once

// The Ed25519 public keys allowed to sign graph documents. Two places declare them and keys from
// both count:
// - the environment setting HALVEX_TRUSTED_GRAPH_SIGNERS: keys of 64 hexadecimal digits (either
//   case) separated by commas or blanks;
// - the file "trusted_graph_signers" in halvex's configuration directory: one key per line,
//   blank lines and lines starting with '#' ignored. A file that group or others may write is
//   ignored whole, with a warning: anyone who could edit it could make their own key trusted.
// An entry that is not a key is skipped with a warning that names where it stands but never
// shows its text, since a mistaken entry may well be a private key. No keys means no signature
// is valid. Both places are read on every call; nothing is cached.

#include <array>
#include <cstdint>
#include <vector>

namespace halvex::host {

// An Ed25519 public key as raw bytes.
using GraphSignerKey = std::array<std::uint8_t, 32>;

// The configured keys, each once, those of the environment first.
std::vector<GraphSignerKey> trusted_graph_signer_keys();

}  // namespace halvex::host
