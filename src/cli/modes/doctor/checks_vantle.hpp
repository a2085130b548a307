#pragma once

// Doctor checks of the vantles: their sockets in the socket directory and their executables in
// the binaries directory. Both only look at the file system; no socket is connected to, so a
// socket left behind by a stopped vantle still counts as present. The gate's own sockets are
// known by their names, and any other name of one (a link, a hard link) by the file it leads to;
// another user's socket is named with its owner, never counted.

#include "base/error_chain.hpp"
#include "cli/modes/doctor/check.hpp"

#include <sys/types.h>

#include <filesystem>
#include <string_view>
#include <vector>

namespace halvex::cli {

// The entries of `dir` whose extension is "sock" in any letter case, as full paths in ascending
// order, the gate's own sockets and other users' left out (a dangling link is kept). An unreadable
// directory gives an empty list; unreadable entries are skipped.
std::vector<std::filesystem::path> list_socket_files(const std::filesystem::path& dir);

// The same listing, with the other users' sockets it leaves out: each with its owner's uid, once
// whatever names lead to it, in the same order.
struct SocketFileListing {
  std::vector<std::filesystem::path> sockets;
  struct Stranger {
    std::filesystem::path path;
    uid_t owner;

    friend bool operator==(const Stranger&, const Stranger&) = default;
  };
  std::vector<Stranger> strangers;
};
SocketFileListing scan_socket_files(const std::filesystem::path& dir);

// "Vantle Discovery" for the runtime socket directory and the discovered family id.
DoctorCheck doctor_check_vantle_health();
// The same for a given socket directory and family id.
DoctorCheck doctor_check_vantle_health_in(const std::filesystem::path& socket_dir,
                                          std::string_view family_id);

// "VerovorIre": the regular files (links followed) in <working_dir>/verovorIre/vantles and their
// total size. Fails with the operating system's error only when the directory exists but cannot
// be listed.
base::Result<DoctorCheck> doctor_check_duvidav_bin(const std::filesystem::path& working_dir);

}  // namespace halvex::cli
