/*
 * Checks the binary RPC client from the outside: how it derives the socket path, reads byte
 * parameters, maps method names to calls and reports failures. The forwarding tests go through the
 * JSON entry point, while the scripted ones use a typed health client against a peer that answers
 * with bytes given by the test. Servers and client share one io_context, so a server makes
 * progress only while a call or run_until drives it. A recurring question is whether an error
 * counts as failed before delivery, since only then may another transport send the request again.
 */
#include "vantle_sdk/tarpc_client.hpp"

#include "wire_bytes.hpp"

#include "core/ipc/delivery.hpp"
#include "support/env_scope.hpp"
#include "support/full_backlog.hpp"
#include "support/io_run.hpp"
#include "support/temp_dir.hpp"
#include "support/test_listeners.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>

namespace halvex::vantle_sdk {
namespace {

namespace asio = boost::asio;
using testing::hex_bytes;
using testing::to_hex;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(TarpcSocketPath, ReplacesDotSockOrAppendsDotTarpc) {
  // Only a final ".sock" in lower case is replaced; other names get ".tarpc" appended. The byte FF
  // is not valid UTF-8 and comes out as EF BF BD, the replacement character U+FFFD.
  const std::pair<const char*, const char*> cases[] = {
      {"/run/vellix/ferrox.sock", "/run/vellix/ferrox.tarpc.sock"},
      {".sock", ".tarpc.sock"},
      {"/tmp/a.socket", "/tmp/a.socket.tarpc"},
      {"/tmp/A.SOCK", "/tmp/A.SOCK.tarpc"},
      {"sock", "sock.tarpc"},
      {"/tmp/x\xFF.sock", "/tmp/x\xEF\xBF\xBD.tarpc.sock"},
  };
  for (const auto& [given, expected] : cases) {
    EXPECT_EQ(tarpc_socket_path(given), expected) << given;
  }
}

TEST(ParamBytes, TakesPaddedBase64OrTheLowBytesOfNonNegativeIntegers) {
  // In an array, strings, negatives and fractions are skipped, and integers keep their low byte:
  // 361 - 256 = 105 = 0x69. An array with nothing usable gives empty bytes, not an error. Base64
  // must carry its padding.
  const struct {
    const char* params;
    std::optional<Bytes> bytes;  // none: an error
    const char* error;
  } cases[] = {
      {R"({"data":[104,105]})", Bytes{0x68, 0x69}, ""},
      {R"({"data":[104,361]})", Bytes{0x68, 0x69}, ""},
      {R"({"data":["x",104,-1,105.5,105]})", Bytes{0x68, 0x69}, ""},
      {R"({"data":[-3,"y"]})", Bytes{}, ""},
      {R"({"data":"aGk="})", Bytes{0x68, 0x69}, ""},
      {R"({"data":"aGk"})", std::nullopt, ""},
      {R"({"data":12})", std::nullopt, "param data must be base64 string or byte array"},
      {R"({"other":"aGk="})", std::nullopt, "missing param: data"},
      {R"(["aGk="])", std::nullopt, "missing param: data"},
  };
  for (const auto& c : cases) {
    auto got = param_bytes(boost::json::parse(c.params), "data");
    // This asks whether bytes are expected at all, so the empty Bytes{} case takes the success
    // branch.
    if (c.bytes) {
      ASSERT_TRUE(got) << c.params;
      EXPECT_EQ(*got, *c.bytes) << c.params;
    } else {
      ASSERT_FALSE(got) << c.params;
      // An empty error text means that the call must fail but its message is not compared.
      if (*c.error) {
        EXPECT_EQ(got.error().message(), c.error) << c.params;
      }
    }
  }
}

// Runs `io` until `done` holds, for at most ten seconds.
template <class Done>
void run_until(asio::io_context& io, Done done) {
  // An earlier run may have left the context stopped, and a stopped context runs no handlers until
  // it is restarted.
  io.restart();
  // Running out of time is not reported here, so callers check their condition again afterwards.
  // The 50 ms slices let both conditions be tested even when no handler is ready.
  const auto limit = Clock::now() + 10s;
  while (!done() && Clock::now() < limit) io.run_one_for(50ms);
}

class ForwardViaTarpc : public ::testing::Test {
 protected:
  // `socket` is the path without "tarpc"; the tests create their listeners or files at the derived
  // path.
  base::Result<boost::json::value> forward(const std::string& socket, std::string method,
                                           const char* params = "{}") {
    return test_support::run(
        io_, forward_via_tarpc(socket, std::move(method), boost::json::parse(params)));
  }

  test_support::TempDir dir_;
  asio::io_context io_;
};

TEST_F(ForwardViaTarpc, WithoutASocketFileNothingIsAttempted) {
  const std::string socket = dir_.file("ferrox.sock");
  // "foo.bar" maps to no call, yet it gets the same error as the others: the socket file is looked
  // for before the name is mapped.
  for (const char* method : {"health.check", "discovery.discover", "security.sign", "foo.bar"}) {
    auto result = forward(socket, method);
    ASSERT_FALSE(result) << method;
    EXPECT_EQ(result.error().full(), "tarpc socket not found: " + dir_.file("ferrox.tarpc.sock"))
        << method;
    EXPECT_TRUE(core::ipc::failed_before_delivery(result.error())) << method;
  }
}

TEST_F(ForwardViaTarpc, NamesOutsideTheThreeServicesHaveNoMapping) {
  // An empty regular file is enough to pass the check for existence, so the mapping of names is
  // reached.
  std::ofstream(dir_.file("v.tarpc.sock")) << "";
  for (const char* method : {"health_version", "crypto.sign", "health"}) {
    auto result = forward(dir_.file("v.sock"), method);
    ASSERT_FALSE(result) << method;
    EXPECT_EQ(result.error().full(),
              fmt::format("method {} has no tarpc mapping, use JSON-RPC", method));
    EXPECT_TRUE(core::ipc::failed_before_delivery(result.error())) << method;
  }
  // A file that is no socket is found, and the connection to it fails.
  auto refused = forward(dir_.file("v.sock"), "version");
  ASSERT_FALSE(refused);
  // The chain runs from the outermost context to the cause: the service, then the socket path,
  // then what the connect reported. The size is asserted first because the entries are indexed
  // below.
  ASSERT_GE(refused.error().chain().size(), 3U);
  EXPECT_EQ(refused.error().chain()[0], "tarpc health connect failed");
  EXPECT_EQ(refused.error().chain()[1],
            "Failed to connect to tarpc socket: " + dir_.file("v.tarpc.sock"));
  EXPECT_TRUE(core::ipc::failed_before_delivery(refused.error()));
}

TEST_F(ForwardViaTarpc, AnUnknownCallOfAKnownServiceConnectsAndSendsNothing) {
  // Declared before the server, whose handler holds a reference to it, so that it outlives the
  // server.
  std::size_t frames_seen = 0;
  auto server = test_support::StreamServer::unix_path(
      io_, dir_.file("lyrion.tarpc.sock"),
      [&](core::ipc::IpcStream& stream, std::size_t) -> asio::awaitable<void> {
        FrameReader reader;
        while (true) {
          auto frame = co_await reader.next(stream);
          // A failed read and an empty result both end the loop; only a whole frame is counted.
          if (!frame || !*frame) break;
          ++frames_seen;
        }
      });
  // All four calls are made with empty params, so the last two have known names but fail while
  // their arguments are built.
  const std::pair<const char*, const char*> cases[] = {
      {"discovery.lookup", "unknown discovery method: discovery.lookup"},
      {"security_unknown", "unknown security method: security_unknown"},
      {"discovery.register", "invalid registration: "},
      {"security.sign", "missing param: data"},
  };
  for (const auto& [method, error] : cases) {
    auto result = forward(dir_.file("lyrion.sock"), method);
    ASSERT_FALSE(result) << method;
    EXPECT_TRUE(result.error().full().starts_with(error)) << result.error().full();
    EXPECT_TRUE(core::ipc::failed_before_delivery(result.error())) << method;
  }
  // forward() returns when the client is done, which may be before the server has handled the last
  // accept, so the context is run on until all four are counted.
  run_until(io_, [&] { return server->accepted() == std::size(cases); });
  EXPECT_EQ(server->accepted(), std::size(cases));
  EXPECT_EQ(frames_seen, 0U);
}

// A connect that finds no room is abandoned at the call's bound, which counts from before the
// connect; the next call, to a peer that answers, is served.
TEST_F(ForwardViaTarpc, AConnectThatFindsNoRoomEndsAtTheCallsBound) {
  test_env::EnvScope env;
  // The bound is 200 ms, so each of the three stuck calls ends quickly.
  env.set("HALVEX_TARPC_CALL_LIMIT_MS", "200");
  const test_support::FullBacklog full(dir_.file("full.tarpc.sock"));
  for (const char* method : {"version", "discovery.discover_all", "security.get_jwt_secret"}) {
    auto stuck = forward(dir_.file("full.sock"), method);
    ASSERT_FALSE(stuck) << method;
    ASSERT_GE(stuck.error().chain().size(), 3U) << method;
    EXPECT_EQ(stuck.error().chain()[1],
              "Failed to connect to tarpc socket: " + dir_.file("full.tarpc.sock"));
    EXPECT_EQ(stuck.error().chain()[2], "transport connect timeout");
    EXPECT_TRUE(stuck.error().is_undelivered()) << "nothing was written";
  }

  auto server = test_support::StreamServer::unix_path(
      io_, dir_.file("ok.tarpc.sock"),
      [](core::ipc::IpcStream& stream, std::size_t) -> asio::awaitable<void> {
        FrameReader reader;
        auto request = co_await reader.next(stream);
        if (!request || !*request) co_return;
        // Request id 0, 00 for success, 02 for the version call, the one-byte text "1" (01 31),
        // then no commit, no build time and an empty protocol list.
        const std::string reply = *frame_message(hex_bytes("00 00 02 01 31 00 00 00"));
        // The buffer only points into `reply`, which stays alive in the coroutine frame until the
        // write is finished.
        const std::array<asio::const_buffer, 1> out{asio::buffer(reply)};
        co_await stream.write_all(out);
      });
  auto served = forward(dir_.file("ok.sock"), "version");
  ASSERT_TRUE(served) << served.error().full();
}

// A peer that reads one request, checks it, and answers with the bytes of the test.
class ScriptedPeer : public ::testing::Test {
 protected:
  struct Script {
    std::string reply_frames;    // written after the request
    bool wait_for_more = false;  // then read frames until the client closes
  };

  // May be called again within a test. The new server is built before the old one is released by
  // the assignment, so the caller removes the socket file first.
  void serve(Script script) {
    // Kept in a member because the handler runs after serve() has returned and reads the script
    // through `this`.
    script_ = std::move(script);
    server_ = test_support::StreamServer::unix_path(
        io_, path_, [this](core::ipc::IpcStream& stream, std::size_t) -> asio::awaitable<void> {
          FrameReader reader;
          auto request = co_await reader.next(stream);
          if (!request || !*request) co_return;
          // Recorded before anything is written, so the request is in received_ by the time the
          // client sees the reply.
          received_.push_back(**request);
          if (!script_.reply_frames.empty()) {
            const std::array<asio::const_buffer, 1> out{asio::buffer(script_.reply_frames)};
            co_await stream.write_all(out);
          }
          // The condition does not change inside the loop; the break on a close or a failed read
          // ends it.
          while (script_.wait_for_more) {
            auto more = co_await reader.next(stream);
            if (!more || !*more) break;
            received_.push_back(**more);
          }
        });
  }

  base::Result<VersionReply> version_call(std::chrono::milliseconds limit) {
    // The lambda's captures live in a temporary that lasts until run() returns, which is long
    // enough only because run() finishes the coroutine first.
    return test_support::run(io_, [&]() -> asio::awaitable<base::Result<VersionReply>> {
      // One deadline covers both the connect and the call, so time spent connecting is taken from
      // the call.
      const auto deadline = Clock::now() + limit;
      auto client = co_await connect_health_client(path_, deadline);
      if (!client) co_return client.error();
      co_return co_await client->version(deadline);
    }());
  }

  test_support::TempDir dir_;
  std::string path_ = dir_.file("peer.tarpc.sock");
  asio::io_context io_;
  Script script_;
  // Declared after io_, so it is destroyed before the context it runs on.
  std::unique_ptr<test_support::StreamServer> server_;
  std::vector<std::string> received_;
};

// Dereferences without a check, which suits the short messages here; a message over the frame
// limit has no value to take.
std::string frame(const std::string& message) { return *frame_message(message); }

TEST_F(ScriptedPeer, ARefusalOrAnotherCallsReplyFailsTheCall) {
  // In the framed replies the first byte is request id 0 and the second is 00 for success or 01
  // for a refusal. After a success comes the call's index, 02 for version and 00 for health_check.
  // The bare header 00 80 00 01 is 0x800001 = 8388609, one over the limit, and is refused without
  // any body following.
  const struct {
    const char* what;
    std::string reply;
    const char* error;
  } cases[] = {
      {"a server error", frame(hex_bytes("00 01 0D 04") + "slow"),
       "the server refused the call (timed out): slow"},
      {"the reply of health_check", frame(hex_bytes("00 00 00 01 01 02 68 69 05")),
       "the reply to HealthRpc.version is the reply of HealthRpc.health_check"},
      {"a reply with a byte left over", frame(hex_bytes("00 00 02 01 31 00 00 00 00")),
       "reading a reply failed: undecodable message: 1 bytes left over after the message"},
      {"a frame over the limit", hex_bytes("00 80 00 01"),
       "reading a reply failed: frame length 8388609 exceeds the limit of 8388608"},
      {"no reply before the close", "", "the connection closed before the reply"},
  };
  for (const auto& c : cases) {
    received_.clear();
    // A Unix socket cannot be bound to a path that exists, and each case listens on the same one.
    std::filesystem::remove(path_);
    serve({c.reply});
    // The limit is far longer than the exchange needs, so the failure comes from the reply and not
    // from the clock.
    auto result = version_call(30s);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error().full(), c.error) << c.what;
    // The peer had the request: another transport must not send it again.
    EXPECT_FALSE(core::ipc::failed_before_delivery(result.error())) << c.what;
    ASSERT_EQ(received_.size(), 1U) << c.what;
    auto request = decode_client_message<HealthRpc>(received_[0]);
    ASSERT_TRUE(request) << c.what;
    // Alternative 0 of a client message is a request; a Cancel starts with 01, as the next test
    // shows.
    const auto& sent = std::get<0>(*request);
    EXPECT_EQ(sent.id, 0U);
    EXPECT_EQ(sent.call.index(), 2U);
    EXPECT_EQ(sent.context.trace.sampling, Sampling::NotSampled);
  }
}

TEST_F(ScriptedPeer, ACallOutOfTimeIsCancelledAndRepliesForOtherIdsAreIgnored) {
  // A reply for request 5, which no call waits for, then silence.
  serve({frame(hex_bytes("05 00 02 01 31 00 00 00")), /*wait_for_more=*/true});
  auto result = version_call(200ms);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().full(), "deadline has elapsed");
  // The connection closes once the client is gone; by then the peer has the Cancel for id 0.
  run_until(io_, [&] { return received_.size() >= 2; });
  ASSERT_EQ(received_.size(), 2U);
  EXPECT_EQ(to_hex(received_[0].substr(received_[0].size() - 2)), "00 02");  // id 0, version
  // 01 marks a Cancel. Then come sixteen zero bytes of trace id, a zero span id, 01 for not
  // sampled, and request id 0.
  EXPECT_EQ(to_hex(received_[1]), "01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 00");
}

}  // namespace
}  // namespace halvex::vantle_sdk
