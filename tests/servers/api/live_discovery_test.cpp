// Live discovery: the keyword table, the record made from a vantle's answer, the exchange's
// failures, the scan of a socket directory (what it probes, that its probes run side by side)
// and the three routes' selections, against vantles served from the test.

#include "servers/api/handlers/live_discovery.hpp"

#include "api_test_support.hpp"
#include "base/json/read.hpp"
#include "base/log_targets.hpp"
#include "core/ipc/connection.hpp"
#include "servers/api/router.hpp"
#include "support/env_scope.hpp"
#include "support/io_run.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_listeners.hpp"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace halvex::api::live_discovery_tests {
namespace {

namespace asio = boost::asio;
using Strings = std::vector<std::string>;
using test_support::StreamServer;

// A vantle on the socket at `path` that answers each request line with `reply` (a whole line,
// newline added) after `delay`; an empty reply closes the connection without a word.
std::unique_ptr<StreamServer> vantle_at(asio::io_context& io, const std::string& path,
                                        std::string reply, std::chrono::milliseconds delay = {}) {
  // The handler copies reply and delay because connections are served after vantle_at has
  // returned. Each call of it reads one line and answers at most once.
  return StreamServer::unix_path(
      io, path, [reply, delay](core::ipc::IpcStream& stream, std::size_t) -> asio::awaitable<void> {
        auto reading = core::ipc::read_line(stream);
        auto request = co_await std::move(reading);
        // A peer that connects and leaves without sending a line simply ends the handler.
        if (!request) co_return;
        if (delay.count() > 0) {
          asio::steady_timer timer(co_await asio::this_coro::executor, delay);
          co_await timer.async_wait(asio::use_awaitable);
        }
        // The request has been read by now, so the caller sees a connection that worked and then
        // ended without an answer, unlike a failed connect.
        if (reply.empty()) co_return;
        // The line needs a name of its own: the buffer only points at its characters, which must
        // stay in place while the write is suspended.
        const std::string line = reply + "\n";
        const asio::const_buffer buffers[] = {asio::buffer(line)};
        auto writing = stream.write_all(buffers);
        co_await std::move(writing);
      });
}

// The argument is pasted in as raw JSON, not quoted: passing null yields a JSON null, and an
// object must be passed as its JSON text.
std::string result_line(const std::string& result) {
  return R"({"jsonrpc":"2.0","result":)" + result + R"(,"id":1})";
}

// Comparing the serialized text checks the order of the members and the explicit null for a
// missing family, not just the values.
std::string text_of(const VantleInfo& info) {
  std::string out;
  info.serialize(out);
  return out;
}

TEST(LiveClassification, FirstRowWithAKeywordInTheNameWins) {
  const Strings security{"security", "crypto.encrypt", "crypto.decrypt", "crypto.sign",
                         "crypto.verify"};
  struct Case {
    const char* name;
    Strings capabilities;
  };
  // Names that match no row, the empty one included, get the single capability vantle, so no list
  // here is empty.
  const Case cases[] = {
      {"keystore", security},  // "key" (row 1) before "store" (row 3)
      {"gateway", {"discovery", "http.request", "http.get", "http.post"}},  // before "gate"
      {"corlath-db", {"storage", "storage.get", "storage.put"}},
      {"executor", {"shell", "shell.execute"}},
      {"brain", {"ai", "ai.chat", "ai.complete"}},
      {"alpha", {"vantle"}},
      {"", {"vantle"}},
      {"Crypto", {"vantle"}},  // the table is matched against lower-cased names only
  };
  for (const auto& c : cases) {
    EXPECT_EQ(infer_capabilities(c.name), c.capabilities) << c.name;
    // The inferred type is the first inferred capability, so the order within a row matters:
    // keystore gives security, not crypto.encrypt.
    EXPECT_EQ(infer_vantle_type(c.name), c.capabilities.front()) << c.name;
  }
}

TEST(LiveClassification, NameHintFromTheSocketFileName) {
  // The rows agree with one rule: take the file name, drop its extension, keep what stands before
  // the dash. a.b-c.sock loses .sock and then -c, leaving a.b. In .sock the only dot comes first,
  // so there is no extension to drop. A name that starts with the dash gives an empty hint, while
  // unknown is for a path without a file name.
  const std::pair<const char*, const char*> cases[] = {
      {"/run/v/alpha-f1.sock", "alpha"},
      {"/run/v/beta.sock", "beta"},
      {"/run/v/-x.sock", ""},
      {"/run/v/a.b-c.sock", "a.b"},
      {"/run/v/.sock", ".sock"},
      {"/run/v/plain", "plain"},
      {"/run/v/", "unknown"},
  };
  for (const auto& [path, hint] : cases) EXPECT_EQ(live_name_hint(path), hint) << path;
}

TEST(LiveVantleFromReply, MembersReadWhenOfTheirKindElseGuessed) {
  // The id is the lower-cased name, a dash, and the family or "local": KeyStore without a family
  // becomes keystore-local, and É is lowered too. The type is the first listed capability, or a
  // guess from the name if there is none. The hint comes from the endpoint, here alpha, but the f1
  // in that file name is never used as the family. In a mixed list the entries that are not text
  // are dropped, so ["b.x",1,"a"] keeps b.x and a.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"name":"Alpha","family_id":"f1","capabilities":["storage.get"]})",
       R"({"id":"alpha-f1","name":"Alpha","vantle_type":"storage.get","version":"unknown",)"
       R"("health":"healthy","capabilities":["storage.get"],"endpoint":"/d/alpha-f1.sock",)"
       R"("family_id":"f1"})"},
      // Not an object: the hint, guessed capabilities, no family.
      {"true", R"({"id":"alpha-local","name":"alpha","vantle_type":"vantle","version":"unknown",)"
               R"("health":"healthy","capabilities":["vantle"],"endpoint":"/d/alpha-f1.sock",)"
               R"("family_id":null})"},
      {R"({"vantle_name":"KeyStore","version":"1.2.0","status":"degraded"})",
       R"({"id":"keystore-local","name":"KeyStore","vantle_type":"security","version":"1.2.0",)"
       R"("health":"degraded","capabilities":["security","crypto.encrypt","crypto.decrypt",)"
       R"("crypto.sign","crypto.verify"],"endpoint":"/d/alpha-f1.sock","family_id":null})"},
      // A "name" that is no text means the hint; "vantle_name" is not asked then.
      {R"({"name":7,"vantle_name":"brain","family_id":5,"version":2})",
       R"({"id":"alpha-local","name":"alpha","vantle_type":"vantle","version":"unknown",)"
       R"("health":"healthy","capabilities":["vantle"],"endpoint":"/d/alpha-f1.sock",)"
       R"("family_id":null})"},
      // An empty list stays empty; the type is still guessed.
      {R"({"name":"Gateway","capabilities":[]})",
       R"({"id":"gateway-local","name":"Gateway","vantle_type":"discovery","version":"unknown",)"
       R"("health":"healthy","capabilities":[],"endpoint":"/d/alpha-f1.sock","family_id":null})"},
      {R"({"name":"Alpha","capabilities":["b.x",1,"a"]})",
       R"({"id":"alpha-local","name":"Alpha","vantle_type":"b.x","version":"unknown",)"
       R"("health":"healthy","capabilities":["b.x","a"],"endpoint":"/d/alpha-f1.sock",)"
       R"("family_id":null})"},
      {R"({"name":"ÉTOILE","family_id":"f"})",
       R"({"id":"étoile-f","name":"ÉTOILE","vantle_type":"vantle","version":"unknown",)"
       R"("health":"healthy","capabilities":["vantle"],"endpoint":"/d/alpha-f1.sock",)"
       R"("family_id":"f"})"},
  };
  for (const auto& [reply, expected] : cases) {
    auto value = json::read(reply);
    ASSERT_TRUE(value) << reply;
    EXPECT_EQ(text_of(live_vantle_from_reply(*value, "/d/alpha-f1.sock")), expected) << reply;
  }
}

TEST(LiveRpcCall, ResultOrTheFailureOfEachStep) {
  test_support::TempDir dir;
  asio::io_context io;
  auto ok = vantle_at(io, dir.file("ok.sock"), result_line(R"({"name":"A"})"));
  // This answer holds both a result and an error, and the call must fail with the error: a result
  // beside it does not rescue the answer.
  auto both =
      vantle_at(io, dir.file("both.sock"),
                R"({"jsonrpc":"2.0","result":1,"error":{"code":-32601,"message":"nope"},"id":1})");
  // A null result counts as no result, so this one and the answer without the member must fail
  // with the same message.
  auto null_result = vantle_at(io, dir.file("null.sock"), result_line("null"));
  auto no_result = vantle_at(io, dir.file("none.sock"), R"({"jsonrpc":"2.0","id":1})");
  auto closes = vantle_at(io, dir.file("closes.sock"), "");

  // None of these servers delays its answer, so the five seconds are only an upper bound and no
  // failure below comes from the timeout.
  auto call = [&](const std::string& name) {
    return test_support::run(io, live_rpc_call(dir.file(name), "health.check",
                                               boost::json::object(), std::chrono::seconds(5)));
  };
  auto answered = call("ok.sock");
  ASSERT_TRUE(answered) << answered.error().full();
  EXPECT_EQ(*answered, json::read(R"({"name":"A"})").value());

  // A hang-up and a missing socket share the same outer message. Only the causes beneath it tell
  // them apart.
  const std::pair<const char*, std::string> failures[] = {
      {"both.sock", "RPC error -32601: nope"},
      {"null.sock", "No result in RPC response"},
      {"none.sock", "No result in RPC response"},
      {"closes.sock", "Failed RPC to " + dir.file("closes.sock")},
      {"missing.sock", "Failed RPC to " + dir.file("missing.sock")},
  };
  for (const auto& [name, message] : failures) {
    auto failed = call(name);
    ASSERT_FALSE(failed) << name;
    EXPECT_EQ(failed.error().message(), message) << name;
  }
  // The chain runs from the outermost message to its causes, so index 1 is the direct reason for
  // the failed call. The size is asserted first because the index would otherwise be out of range.
  const auto missing = call("missing.sock").error().chain();
  ASSERT_GE(missing.size(), 2u);
  EXPECT_EQ(missing[1], "Failed to connect to unix://" + dir.file("missing.sock"));
}

TEST(DiscoverLiveVantles, ProbesEachSockFileAtOnceAndKeepsTheAnswers) {
  test_support::TempDir dir;
  asio::io_context io;
  const std::string alpha_reply =
      result_line(R"({"name":"Alpha","family_id":"f1","capabilities":["storage.get"]})");
  auto alpha = vantle_at(io, dir.file("alpha-f1.sock"), alpha_reply);
  // Answers, but only well after its probe has given up.
  auto silent = vantle_at(io, dir.file("silent.sock"), alpha_reply, std::chrono::seconds(4));
  // Named otherwise than "*.sock", or a Neural API server's: never probed.
  std::vector<std::unique_ptr<StreamServer>> passed_over;
  // Each of these would give a valid answer if asked, so a wrong probe would show twice, in
  // accepted() and as an extra record. The upper-case name shows that the ending is matched
  // case-sensitively, and the bare .sock that it needs a name before it.
  for (const char* name : {"UPPER.SOCK", ".sock", "x.sock.bak", "neural-api-f1.sock"}) {
    passed_over.push_back(vantle_at(io, dir.file(name), alpha_reply));
  }
  std::ofstream(dir.file("notes.txt")) << "notes";
  // Named like sockets: probed, and they fail.
  std::ofstream(dir.file("file.sock")) << "";
  std::filesystem::create_directory(dir.file("sub.sock"));

  // The capture has to exist before the scan runs, since the checks below read what the scan
  // logged.
  test_logs::LogCapture logs(std::string(base::log_targets::kApiHandlersLiveDiscovery));
  const std::vector<VantleInfo> found =
      test_support::run(io, discover_live_vantles(dir.path().string(), std::chrono::seconds(1)));

  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(text_of(found[0]),
            R"({"id":"alpha-f1","name":"Alpha","vantle_type":"storage.get","version":"unknown",)"
            R"("health":"healthy","capabilities":["storage.get"],"endpoint":")" +
                dir.file("alpha-f1.sock") + R"(","family_id":"f1"})");
  // Looking at accepted() proves that no connection was made, which is stronger than finding no
  // record: a probe that failed would leave no record either.
  for (const auto& server : passed_over) EXPECT_EQ(server->accepted(), 0u);
  // The silent server did accept, so its probe ran out of time waiting for the answer, not while
  // connecting.
  EXPECT_EQ(silent->accepted(), 1u);
  // The four are alpha-f1, silent, file and sub: files are counted by name, before it is known
  // whether anything listens there.
  EXPECT_TRUE(logs.has(spdlog::level::info, "📂 Found 4 socket files"));
  EXPECT_TRUE(logs.has(spdlog::level::warn, "⚠️  Vantle at " + dir.file("silent.sock") +
                                                " not responding: RPC request timed out after 1s"));
  // Of the four probes one succeeds, and the timeout, the plain file and the directory make the
  // other three.
  EXPECT_EQ(logs.count(spdlog::level::debug, "⚠️  Vantle discovery failed: "), 3u);
  EXPECT_TRUE(logs.has(spdlog::level::info, "🎯 Total vantles discovered: 1"));
}

// Another user's socket is never probed: the scan names it with its owner, once however many
// names lead to it.
TEST(DiscoverLiveVantles, AStrangersSocketIsNamedOnceAndNotProbed) {
  // Only root may give a file to another user, so under other accounts the test is skipped, not
  // failed.
  if (::geteuid() != 0) GTEST_SKIP() << "a foreign socket needs root to be made";
  test_support::TempDir dir;
  const std::string stranger = dir.file("stranger.sock");
  // A plain file is enough, because the scan has to turn it down by its owner before it tries to
  // connect. In the test above a plain file of the user's own was counted as a socket file.
  std::ofstream(stranger) << "";
  ASSERT_EQ(::lchown(stranger.c_str(), 65534, 65534), 0);
  // The link itself belongs to the user running the test and only its target to the stranger, so
  // the owner has to be looked up through the link.
  std::filesystem::create_symlink(stranger, dir.file("alias.sock"));

  // Two captures are needed because the owner message and the scan's own count are logged under
  // different targets.
  test_logs::LogCapture scan(std::string(base::log_targets::kHostListenerOwner));
  test_logs::LogCapture logs(std::string(base::log_targets::kApiHandlersLiveDiscovery));
  asio::io_context io;
  EXPECT_TRUE(test_support::run(io, discover_live_vantles(dir.path().string())).empty());

  const Strings messages = scan.messages();
  ASSERT_EQ(messages.size(), 1u) << ::testing::PrintToString(messages);
  // Which of the two names is met first depends on the directory's listing order, so the message
  // may name either one, but only one.
  EXPECT_TRUE(messages[0] ==
                  "Skipping socket " + stranger + ": it belongs to uid 65534, not this user" ||
              messages[0] == "Skipping socket " + dir.file("alias.sock") +
                                 ": it belongs to uid 65534, not this user")
      << messages[0];
  EXPECT_TRUE(logs.has(spdlog::level::info, "📂 Found 0 socket files"));
}

TEST(DiscoverLiveVantles, UnusableDirectoryGivesNothing) {
  test_support::TempDir dir;
  std::ofstream(dir.file("plain")) << "";
  struct Case {
    std::string directory;
    std::string warning;
  };
  // A missing directory and a path that is no directory are reported differently: the second
  // exists, and fails only when it is read. Error 20 is ENOTDIR on Linux.
  const Case cases[] = {
      {"", "⚠️  Socket directory does not exist: "},
      {dir.file("absent"), "⚠️  Socket directory does not exist: " + dir.file("absent")},
      {dir.file("plain"), "⚠️  Cannot read socket directory: Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    // The capture is made anew for each case, so a warning from an earlier case cannot satisfy a
    // later check.
    test_logs::LogCapture logs(std::string(base::log_targets::kApiHandlersLiveDiscovery));
    asio::io_context io;
    EXPECT_TRUE(test_support::run(io, discover_live_vantles(c.directory)).empty());
    EXPECT_TRUE(logs.has(spdlog::level::warn, c.warning)) << c.directory;
  }
}

TEST(LiveDiscoveryRoutes, SelectByCapabilityPrefixOrExactType) {
  test_support::TempDir dir;
  test_env::EnvScope env;
  // The variable points the routes at the test's own directory, so sockets of vantles running on
  // the host cannot get into the lists.
  env.set("HALVEX_SOCKET_DIR", dir.path().string());
  asio::io_context io;
  auto alpha =
      vantle_at(io, dir.file("alpha-f1.sock"),
                result_line(R"({"name":"Alpha","family_id":"f1","capabilities":["storage.get"]})"));
  // crypto.sign comes first in the list, so it is Vault's type, while the capability route
  // considers both entries.
  auto vault =
      vantle_at(io, dir.file("vault.sock"),
                result_line(R"({"name":"Vault","capabilities":["crypto.sign","crypto"]})"));
  // This answer has no name, so the record takes cryptic from the socket's file name and its id
  // becomes cryptic-local.
  auto cryptic =
      vantle_at(io, dir.file("cryptic.sock"), result_line(R"({"capabilities":["cryptography"]})"));
  const RouterHandle router =
      build_route_table(testing::test_state(), DarkForestGateConfig{"f", std::nullopt, false});

  struct Case {
    const char* target;
    Strings ids;
  };
  // A capability matches when it is equal or continues with a dot: storage finds storage.get, stor
  // finds nothing, and crypto finds Vault but not cryptography. A type must match entirely and in
  // the same case. The last row shows that the path segment is percent-decoded before it is
  // compared. The ids are listed in sorted order, as the loop sorts what it receives.
  const Case cases[] = {
      {"/api/v1/discovery/vantles", {"alpha-f1", "cryptic-local", "vault-local"}},
      {"/api/v1/discovery/capability/storage", {"alpha-f1"}},
      {"/api/v1/discovery/capability/storage.get", {"alpha-f1"}},
      {"/api/v1/discovery/capability/stor", {}},
      {"/api/v1/discovery/capability/crypto", {"vault-local"}},
      {"/api/v1/discovery/capability/cryptography", {"cryptic-local"}},
      {"/api/v1/discovery/type/storage.get", {"alpha-f1"}},
      {"/api/v1/discovery/type/Storage.get", {}},
      {"/api/v1/discovery/type/crypto%2Esign", {"vault-local"}},
  };
  for (const auto& c : cases) {
    const HttpResponse response =
        test_support::run(io, router->handle(testing::request("GET", c.target)));
    // A selection that matches nothing is still a 200 with an empty list, not a 404.
    EXPECT_EQ(response.status, 200u) << c.target;
    EXPECT_EQ(response.header("content-type"), "application/json");
    auto body = json::read(response.body);
    ASSERT_TRUE(body && body->is_object()) << response.body;
    Strings ids;
    for (const auto& vantle : body->as_object().at("vantles").as_array()) {
      ids.emplace_back(vantle.as_object().at("id").as_string());
    }
    std::sort(ids.begin(), ids.end());  // the directory's listing order is the file system's
    EXPECT_EQ(ids, c.ids) << c.target;
    // count is the number of selected vantles, not of all that were found.
    EXPECT_EQ(body->as_object().at("count"), ids.size()) << c.target;
  }

  // The router was built before this change and still answers differently after it, so the
  // directory is looked up for each request, not fixed when the route table is built.
  env.set("HALVEX_SOCKET_DIR", "");
  const HttpResponse empty =
      test_support::run(io, router->handle(testing::request("GET", "/api/v1/discovery/vantles")));
  EXPECT_EQ(empty.body, R"({"vantles":[],"count":0})");
}

}  // namespace
}  // namespace halvex::api::live_discovery_tests
