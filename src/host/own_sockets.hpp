#pragma once

// Which sockets are the gate's own: those this process serves, recorded when each is bound,
// under whatever name it was given, and those that name a gate's socket by its default name (a
// Neural API server's, its binary-RPC sidecar's and the HTTP API's). None of them is a vantle:
// no scan, probe, count or clean-up of the socket directories takes one for a vantle's.

#include <filesystem>
#include <string>
#include <vector>

namespace halvex::host {

// A socket of this process in the record that is_own_socket asks, for as long as the claim
// lives: the listener that binds a socket holds its claim, and the socket is the gate's own until
// the listener goes. Move-only.
class OwnSocketClaim {
 public:
  OwnSocketClaim() = default;
  // Records `path` (relative to the working directory when it is relative).
  explicit OwnSocketClaim(const std::filesystem::path& path);
  OwnSocketClaim(OwnSocketClaim&& other) noexcept;
  OwnSocketClaim& operator=(OwnSocketClaim&& other) noexcept;
  OwnSocketClaim(const OwnSocketClaim&) = delete;
  OwnSocketClaim& operator=(const OwnSocketClaim&) = delete;
  ~OwnSocketClaim();

 private:
  void release() noexcept;

  // The spellings recorded for the socket; empty for no claim.
  std::vector<std::string> keys_;
};

// Whether `path` is one of the gate's own sockets: a socket this process serves (however the
// path is spelt: "." and ".." steps and a relative path are resolved as the bind resolved them),
// or a file name that names a Neural API server's socket ("neural-api" or "halvex-neural" in
// it, its ".tarpc.sock" sidecar included) or the HTTP API's ("halvex-api-*.sock"): those are
// other gates' sockets, which answer for every capability they route or drop a probe that does
// not open with their signal. Nothing is examined.
bool is_own_socket(const std::filesystem::path& path);

}  // namespace halvex::host
