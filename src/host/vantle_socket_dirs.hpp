#pragma once

// Where vantle sockets are looked for: the socket directories in order of preference, the
// directory a request names, and the vantle a socket file stands for. Every call reads the
// environment and the file system afresh; nothing is cached.

#include "host/own_sockets.hpp"

#include <boost/json/value.hpp>
#include <boost/system/result.hpp>

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::host {

// The runtime directory of SystemPaths::with_fallbacks with the 5-second duration that goes
// with it.
struct ResolvedSocketDir {
  std::filesystem::path socket_dir;
  std::chrono::seconds duration;
};
ResolvedSocketDir resolved_socket_dir();

// "<directory>/<name>.sock".
std::filesystem::path socket_path_in(const std::filesystem::path& directory, std::string_view name);

// The socket directories to search for vantle sockets, in order of preference, each once: the
// runtime directory of SystemPaths::from_env (which creates the system directories),
// HALVEX_SOCKET_DIR, XDG_RUNTIME_DIR/vellix, XDG_RUNTIME_DIR/halvex, then /tmp/vellix-<family>,
// /tmp/vellix-<user>, /tmp/vellix-default and /tmp/vellix. All but the first are listed only
// when something exists there; a directory under /tmp is listed only when it belongs to this
// user and others cannot write to it. When nothing else is listed the list is /tmp/vellix alone,
// unless that exists and fails the same test: the list is then empty.
std::vector<std::filesystem::path> socket_dir_candidates();

// The same with `tmp_socket_dir` in place of /tmp/vellix, its "-<suffix>" variants beside it.
std::vector<std::filesystem::path> socket_dir_candidates(
    const std::filesystem::path& tmp_socket_dir);

struct SocketDirsError {
  // "No socket directory found"
  std::string message() const;
};

// The request's "socket_dir" string parameter as the one directory, unchecked; without one the
// socket directory candidates. `params` may be null (no parameters).
boost::system::result<std::vector<std::filesystem::path>, SocketDirsError> socket_dirs_from_params(
    const boost::json::value* params);

// The vantle a socket file of a socket directory stands for: the name without ".sock", cut
// before its first "-" ("ferrox-alpha.sock" is ferrox's). None for a name that is not valid
// UTF-8 or does not end in ".sock", and for a name of a gate's own socket (is_own_socket): a
// Neural API server lists every capability it routes, and taken as their provider two servers
// would hand calls back and forth without end. The name alone cannot tell a socket of this
// process that was given another name: that takes the path (may_be_vantle_socket).
std::optional<std::string> vantle_of_socket_file(std::string_view file_name);

// Whether the entry at `path`, and what it points to when it is a symbolic link, belong to this
// process's user. Anyone who can write to a shared socket directory could otherwise put a socket
// there under a vantle's name and be reported, and talked to, as that vantle. An entry that
// cannot be examined counts as foreign.
bool owned_by_this_user(const std::filesystem::path& path);

// The one rule every scan, probe and count of a socket directory applies to an entry: it may
// stand for a vantle only when it is none of the gate's own sockets (is_own_socket, or a symbolic
// link whose last target has the name of one: another process, a doctor, knows no socket of
// the gate but by its name) and belongs to this user. Blocking: the entry is examined, one lstat
// (and for a link one stat and the resolution of its path).
bool may_be_vantle_socket(const std::filesystem::path& path);

// What a scan makes of one entry of a socket directory.
struct SocketEntryVerdict {
  enum class Kind {
    kVantle,    // may stand for a vantle (may_be_vantle_socket), and first met in this pass
    kDangling,  // a symbolic link that leads nowhere
    kOwn,       // one of the gate's own sockets, or a link to one
    kStranger,  // another user's, or a link to another user's file, and first met in this pass
    kPassed,    // met before in this pass, or not to be examined
  };
  Kind kind = Kind::kPassed;
  // kStranger: the other user, the owner of the entry or else of the file it leads to.
  uid_t owner = 0;
};

// One pass over socket directories, one or several: each socket file counts once, known by its
// identity (file_identity), under the first path the pass meets it by. A directory listed under
// two names (HALVEX_SOCKET_DIR a link to the runtime directory's, say), or a hard or symbolic link
// beside a socket, would otherwise show one vantle twice: listed, probed, counted and swept
// twice. Every scan of the socket directories asks it of each entry its own rules keep, so that
// a name a scan passes over never hides another name of the same socket.
class SocketScan {
 public:
  // Whether `path` is the first path of this pass that leads to its file; it is then recorded. An
  // entry that leads to nothing (a dangling link) is always the first of its own. One stat.
  bool first_sight(const std::filesystem::path& path);

  // may_be_vantle_socket(path) and first_sight(path), from the one examination of the entry
  // (judge). Another user's socket is passed over with a warning, stranger_socket_warning's, the
  // first time the pass meets it, whatever names lead to it; the gate's own in silence. Every
  // scan of the socket directories asks this, so that each says the same of a stranger.
  bool may_be_vantle(const std::filesystem::path& path);

  // The same examination, saying what the entry is, and nothing more: for a scan that reports
  // another user's socket in its own words (the doctor's check lists it).
  SocketEntryVerdict judge(const std::filesystem::path& path);

  // Records the files of the entries of `dir` that have the name of a gate's own socket, so that
  // any other name of one of them (a hard link, or a link the name of whose target says nothing)
  // is known as the gate's by its identity: a process that serves no socket knows the gate's only
  // so. Blocking: the directory is listed.
  void note_gate_sockets_in(const std::filesystem::path& dir);

 private:
  bool first_sight(FileIdentity identity);

  // A pass meets a few dozen sockets at most.
  std::vector<FileIdentity> seen_;
  // The files of the gate's sockets noted by note_gate_sockets_in.
  std::vector<FileIdentity> gate_sockets_;
};

// "Skipping socket <path>: it belongs to uid <uid>, not this user": what a scan says of another
// user's socket (SocketEntryVerdict::kStranger) it passes over (SocketScan::may_be_vantle warns
// it), in the words of the lookups that pass over another user's file at a derived name
// (usable_derived_socket), and under their log target.
std::string stranger_socket_warning(const std::filesystem::path& path, uid_t owner);

}  // namespace halvex::host
