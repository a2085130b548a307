/*
 * Checks the socket cleanup on real sockets, links and files in a temporary directory: what it
 * removes, what it leaves and which directories it refuses. The fixture points the environment
 * variables for socket and user directories below that directory before a test body runs, so a
 * sweep without parameters stays inside it. Tests lay out files, run the handler through call,
 * then compare both the answer and what is left on disk, because a refusal must also leave the
 * files alone.
 */
#include "handlers/cleanup/stale_sockets.hpp"

#include "support/bound_socket.hpp"
#include "support/env_scope.hpp"
#include "support/io_run.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace halvex::cleanup_handlers {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using test_support::BoundSocket;

// Sets one environment variable for the life of a test, restoring it afterwards.
class EnvOverride {
 public:
  EnvOverride(const char* name, const std::string& value) : name_(name) {
    // The old value is copied before setenv runs, as the pointer from getenv may no longer be
    // valid once the environment changes.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  // A variable that was not set before is removed again, not left as an empty string, since
  // programs can tell the two apart.
  ~EnvOverride() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // A copy would restore the variable a second time, possibly over a newer value.
  EnvOverride(const EnvOverride&) = delete;
  EnvOverride& operator=(const EnvOverride&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive the object; the fixture passes literals.
  const char* name_;
  std::optional<std::string> old_;
};

using test_env::touch;

class StaleSockets : public ::testing::Test {
 protected:
  // The default initializers of the members have all run by now, so the paths are set and the
  // environment is already redirected. The directories named by the XDG variables are not created
  // here.
  StaleSockets() {
    fs::create_directories(run_);
    fs::create_directories(outside_);
  }

  base::Result<bj::value> call(const bj::value& params) {
    boost::asio::io_context io;
    return test_support::run(io, handle_cleanup_sockets({}, params));
  }

  // A set drops the order, so tests do not depend on how the directory happens to be listed.
  static std::set<std::string> texts(const bj::value& list) {
    std::set<std::string> out;
    for (const auto& item : list.as_array()) out.insert(std::string(item.as_string()));
    return out;
  }

  // Declared first because the members below build their paths from it. Destruction runs in
  // reverse, so the environment is restored before this object goes.
  test_support::TempDir dir_;
  fs::path run_ = dir_.path() / "run";
  fs::path outside_ = dir_.path() / "outside";
  // The socket directories of this test are its own: nothing of the machine's is a candidate
  // below the temp directory but "run".
  EnvOverride socket_dir_{"HALVEX_SOCKET_DIR", run_.string()};
  EnvOverride xdg_runtime_{"XDG_RUNTIME_DIR", (dir_.path() / "xdg").string()};
  EnvOverride data_{"XDG_DATA_HOME", (dir_.path() / "data").string()};
  EnvOverride config_{"XDG_CONFIG_HOME", (dir_.path() / "config").string()};
  EnvOverride cache_{"XDG_CACHE_HOME", (dir_.path() / "cache").string()};
  EnvOverride state_{"XDG_STATE_HOME", (dir_.path() / "state").string()};
};

TEST_F(StaleSockets, DeletesOnlySocketsThatRefuseConnections) {
  const fs::path sub = run_ / "sub";
  fs::create_directories(sub);
  // The flag decides the outcome: the socket bound with true is reported as active, while those
  // bound with false refuse connections.
  BoundSocket live(sub / "a.sock", true);
  BoundSocket dead(sub / "b.sock", false);
  touch(sub / "b.pid");
  touch(sub / "c.sock");  // a regular file of that name
  // Has no pid file beside it, which must not keep the socket from being removed.
  BoundSocket dead_alone(sub / "d.sock", false);
  BoundSocket target(sub / "e.target", false);
  fs::create_symlink(sub / "e.target", sub / "e.sock");  // links are not followed
  // The pid file's name comes from replacing the last extension alone, so "g.b.sock" belongs with
  // "g.b.pid" and not "g.pid".
  BoundSocket with_linked_pid(sub / "g.b.sock", false);
  touch(sub / "kept");
  fs::create_symlink(sub / "kept", sub / "g.b.pid");  // only a regular pid file goes
  // None of these ends in the extension ".sock" as the path library reads it: the case differs,
  // something follows, or, as in plain ".sock", the whole name counts as the stem.
  BoundSocket other_names[] = {{sub / "h.txt", false},
                               {sub / ".sock", false},
                               {sub / "x.SOCK", false},
                               {sub / "y.sock.bak", false}};

  // Named through ".." and with a trailing separator: resolved it is inside "run".
  const auto answer =
      call(bj::object{{"socket_dir", (dir_.path() / "outside/../run/sub/").string()}});
  ASSERT_TRUE(answer) << answer.error().full();
  EXPECT_EQ(texts(answer->at("active")), std::set<std::string>{(sub / "a.sock").string()});
  EXPECT_EQ(texts(answer->at("removed")),
            (std::set<std::string>{(sub / "b.sock").string(), (sub / "d.sock").string(),
                                   (sub / "g.b.sock").string()}));

  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(sub)) {
    left.insert(entry.path().filename().string());
  }
  // Besides the three removed sockets only "b.pid" is gone. It goes with its socket but is not
  // listed under "removed".
  EXPECT_EQ(left, (std::set<std::string>{"a.sock", "c.sock", "e.target", "e.sock", "kept",
                                         "g.b.pid", "h.txt", ".sock", "x.SOCK", "y.sock.bak"}));
}

TEST_F(StaleSockets, ADirectoryOutsideIsRefusedUntouched) {
  BoundSocket dead(outside_ / "b.sock", false);
  fs::create_symlink(outside_, run_ / "link");
  touch(run_ / "file");
  const std::string refusal = "socket_dir '{}' is not inside a socket directory of this gate";
  // The message carries the path as the caller wrote it, not the resolved one, so "run/../outside"
  // appears with its "..".
  const auto refused = [&](const fs::path& path) {
    std::string message = refusal;
    return message.replace(message.find("{}"), 2, path.string());
  };
  // The first four fail the check on where the directory lies. The last lies inside and passes it,
  // then fails on reading because it is a regular file.
  const std::vector<std::pair<fs::path, std::string>> cases = {
      {outside_, refused(outside_)},
      {run_ / "link", refused(run_ / "link")},  // a link inside that leads out
      {run_ / "../outside", refused(run_ / "../outside")},
      {dir_.path(), refused(dir_.path())},  // the parent of a socket directory
      {run_ / "file", "Failed to read socket directory " + (run_ / "file").string()},
  };
  for (const auto& [path, message] : cases) {
    const auto answer = call(bj::object{{"socket_dir", path.string()}});
    ASSERT_FALSE(answer) << path;
    EXPECT_EQ(answer.error().message(), message);
  }
  // symlink_status looks at the entry itself without following links, so this proves that the
  // socket is still there.
  EXPECT_TRUE(fs::is_socket(fs::symlink_status(outside_ / "b.sock")));

  // A path that names nothing has nothing to clean, wherever it points.
  for (const std::string& missing :
       {(run_ / "none").string(), (outside_ / "none").string(), std::string()}) {
    const auto answer = call(bj::object{{"socket_dir", missing}});
    ASSERT_TRUE(answer) << missing << answer.error().full();
    EXPECT_EQ(bj::serialize(*answer), R"({"active":[],"removed":[]})") << missing;
  }
}

// Every socket directory is read before anything is removed: a sweep that one of them refuses
// removes nothing from the others.
TEST_F(StaleSockets, ADirectoryThatCannotBeReadRemovesNothingElsewhere) {
  BoundSocket dead(run_ / "b.sock", false);
  fs::create_directories(dir_.path() / "xdg");
  // A regular file stands where the sweep expects a socket directory, so listing it fails.
  touch(dir_.path() / "xdg" / "vellix");

  // Without "socket_dir" the sweep covers the directories taken from the environment, here both
  // "run" and the broken "xdg/vellix".
  const auto answer = call(bj::object{});

  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(),
            "Failed to read socket directory " + (dir_.path() / "xdg" / "vellix").string());
  // This socket refuses connections and would have been removed had the sweep worked through one
  // directory at a time.
  EXPECT_TRUE(fs::is_socket(fs::symlink_status(run_ / "b.sock")));
}

}  // namespace
}  // namespace halvex::cleanup_handlers
