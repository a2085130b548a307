#pragma once

// Socket nucleation: where the Unix socket of a vantle of a family lives, decided before anyone
// tries to reach it. One socket file per vantle and family, "<vantle>-<family>.sock", in the
// vellix runtime directory; the directory is made on first use and each assignment is remembered
// by the instance that made it, so asking again gives the same path without touching the disk.

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace halvex::host {

// The directory used when no runtime directory is given.
inline constexpr std::string_view kDefaultVellixDir = "/run/vellix";

// Single-owner: callers that share one wrap it in a lock of their own.
struct SocketNucleation {
  // "<vantle>-<family>" -> the socket path assigned to it.
  std::map<std::string, std::filesystem::path> assignments;
  // The keys of the assignments made by remember(): their owner's, not a vantle's.
  std::set<std::string> remembered_keys;

  // The socket path of `vantle_name` in `family_id`: the remembered one when this instance
  // assigned it before (the runtime directory is then not looked at), else
  // "<runtime_dir>/vellix/<vantle>-<family>.sock" ("/run/vellix/..." without a runtime
  // directory), the directory created when missing and given the socket-group permissions.
  // Never fails: directory problems are logged and the path is returned all the same.
  std::filesystem::path assign(std::string_view vantle_name, std::string_view family_id,
                               const std::optional<std::filesystem::path>& runtime_dir);

  // Records `socket_path` as the socket of `vantle_name` in `family_id`, replacing an earlier
  // assignment; later assignments give it back without touching the disk, and forget() leaves
  // it (the server's own "neural-api" is no vantle whose record can go).
  void remember(std::string_view vantle_name, std::string_view family_id,
                std::filesystem::path socket_path);

  // The socket path assigned to `vantle_name` in `family_id`, none when there is none yet;
  // nothing is assigned, made or logged.
  std::optional<std::filesystem::path> assigned(std::string_view vantle_name,
                                                std::string_view family_id) const;

  // Drops the assignment of `vantle_name` in `family_id`, if any and not remembered: its owner
  // keeps assignments only for the vantles it still holds, so that they are as many as those.
  void forget(std::string_view vantle_name, std::string_view family_id);
};

// The socket path of `vantle_name` in `family_id` in this gate's runtime socket directory, read
// from the environment at each call: HALVEX_SOCKET_DIR itself when it is set, so that every
// lookup finds the sockets where the gate was told to put them; else XDG_RUNTIME_DIR/vellix;
// else /run/vellix. Remembered in `nucleation` like SocketNucleation::assign.
std::filesystem::path assign_socket_in_runtime_dir(SocketNucleation& nucleation,
                                                   std::string_view vantle_name,
                                                   std::string_view family_id);

}  // namespace halvex::host
