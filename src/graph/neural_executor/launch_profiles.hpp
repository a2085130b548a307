#pragma once

// The launch conventions of vantles as data: how each vantle is told its own socket, whether it
// receives the family id, and how it finds the vantles it talks to. The conventions come from a
// TOML document built into the program, with a [default] table and one [profiles.<vantle>] table
// per vantle; nothing on disk or in the environment replaces it.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace halvex::neural_executor {

// One vantle's launch conventions; every key is optional in the document.
struct LaunchProfile {
  // Flag followed by the vantle's own socket path.
  std::optional<std::string> socket_flag;
  // Whether "--family-id" and the family id are passed.
  std::optional<bool> pass_family_id;
  // Variable that carries the vantle's own socket path (read from [default] only).
  std::optional<std::string> env_socket;
  // Flag followed by the vantle's own listen address in TCP-only mode.
  std::optional<std::string> tcp_listen_flag;
  // Variables set to their values as written.
  std::map<std::string, std::string> extra_env;
  // Variable name to the vantle whose socket (or TCP address) becomes its value; the value
  // "$family_id" stands for the family id instead.
  std::map<std::string, std::string> env_sockets;
  // Flag to the vantle whose socket (or TCP address) follows it.
  std::map<std::string, std::string> cli_sockets;

  friend bool operator==(const LaunchProfile&, const LaunchProfile&) = default;
};

// The read launch-profile document. The default is never merged into the profiles: each value of
// a launch is combined on its own, and a vantle with an empty profile is treated differently from
// a vantle without one (it gets no socket variable and no warning).
struct LaunchProfileSet {
  // The [default] table.
  LaunchProfile default_profile;
  // The [profiles.<vantle>] tables by vantle name.
  std::map<std::string, LaunchProfile, std::less<>> profiles;

  // The built-in document, read afresh. It never fails: a document the reader refuses is logged
  // as a warning and replaced by fallback().
  static LaunchProfileSet load();

  // What serves when the document cannot be read: "--socket", the family id passed and
  // VANTLE_SOCKET, and no profiles, so every vantle is treated as one without a profile.
  static LaunchProfileSet fallback();

  // The profile of exactly this vantle name (byte for byte), or null.
  const LaunchProfile* find(std::string_view vantle) const;

  // The values of a launch for a vantle whose profile is `profile` (null: none). The flag of the
  // own socket: the profile's, else the default's, else "--socket".
  std::string socket_flag(const LaunchProfile* profile) const;
  // Whether the family id is passed: the profile's choice, else the default's, else true.
  bool pass_family_id(const LaunchProfile* profile) const;
  // The variable that carries the own socket: the default's, for vantles without a profile only.
  std::optional<std::string> socket_variable(const LaunchProfile* profile) const;

  friend bool operator==(const LaunchProfileSet&, const LaunchProfileSet&) = default;
};

}  // namespace halvex::neural_executor
