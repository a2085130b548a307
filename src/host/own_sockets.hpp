#pragma once

// Which sockets are the gate's own: those this process serves, known by the identity of the
// socket file each bind made (its device and inode), and those that name a gate's socket by its
// default name (a Neural API server's, its binary-RPC sidecar's and the HTTP API's). None of them
// is a vantle: no scan, probe, count or clean-up of the socket directories takes one for a
// vantle's, whatever path reaches it: a symbolic or hard link to the socket, or a socket
// directory reached through a link.

#include "types/endpoint.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace halvex::host {

// The identity of a file: its device and inode. Every name of one file, hard links and paths
// through symbolic links included, has the same.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;

  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of the file `path` leads to, symbolic links followed (as a connect follows them);
// none when nothing is there. One stat.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

// A socket of this process in the record that is_own_socket asks, for as long as the claim
// lives: the listener that binds a socket holds its claim, and the socket is the gate's own until
// the listener goes. Move-only.
class OwnSocketClaim {
 public:
  OwnSocketClaim() = default;
  // Records the socket file of that identity.
  explicit OwnSocketClaim(FileIdentity socket_file);
  // Records the file `path` leads to now; no claim when nothing is there.
  explicit OwnSocketClaim(const std::filesystem::path& path);
  OwnSocketClaim(OwnSocketClaim&& other) noexcept;
  OwnSocketClaim& operator=(OwnSocketClaim&& other) noexcept;
  OwnSocketClaim(const OwnSocketClaim&) = delete;
  OwnSocketClaim& operator=(const OwnSocketClaim&) = delete;
  ~OwnSocketClaim();

 private:
  void release() noexcept;

  // The socket file recorded; none for no claim.
  std::optional<FileIdentity> socket_file_;
};

// Whether `path` is one of the gate's own sockets: a file name that names a Neural API server's
// socket ("neural-api" or "halvex-neural" in it, its ".tarpc.sock" sidecar included) or the HTTP
// API's ("halvex-api-*.sock"), which are other gates' sockets that answer for every capability
// they route or drop a probe that does not open with their signal; or a path that leads to a
// socket file this process serves, by any name and through any link. One stat at most, and none
// while this process serves no socket.
bool is_own_socket(const std::filesystem::path& path);

// Whether the socket file of that identity is one this process serves (its name aside); no lock
// taken while this process serves no socket.
bool is_own_socket_file(FileIdentity identity);

// The refusal of an endpoint a client names to be held as a vantle's or a provider's (a
// registration, an announcement, a reload) when it leads to a socket this process serves, under
// any name and through any link: the gate is never one of its own vantles, and what is held as
// one would be probed, counted, called and signalled as one. "Socket {path} is this gate's own
// socket, not a vantle". None for any other endpoint; one stat at most.
std::optional<std::string> own_socket_refusal(const types::TransportEndpoint& endpoint);

}  // namespace halvex::host
