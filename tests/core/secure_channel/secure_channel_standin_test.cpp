// The secure channel end to end against the stand-in vantles as real processes: ferrox doing the
// key agreement and the HMACs, a provider serving the server side of the handshake and the
// encrypted frames.

#include "core/secure_channel/atomic_client.hpp"
#include "core/secure_channel/zrqn_error.hpp"
#include "support/env_scope.hpp"
#include "support/io_run.hpp"
#include "support/log_capture.hpp"
#include "support/standin_process.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/json/object.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace halvex::core::secure_channel {
namespace {

namespace asio = boost::asio;

// Log target that the captures below listen on. Its lines are what separate an encrypted run from
// a null-cipher run, since both give the caller the same result.
constexpr const char* kPhase3Log = "halvex_core::zrqn_client_phase3";

// Matches by substring, so `text` may be a fragment of the message. With no captured lines the
// answer is false, which the null-cipher test relies on for its negative check.
bool logged(const test_logs::LogCapture& capture, std::string_view text) {
  const auto lines = capture.lines();
  return std::any_of(lines.begin(), lines.end(), [&](const test_logs::LogLine& line) {
    return line.message.find(text) != std::string::npos;
  });
}

class SecureChannelStandin : public ::testing::Test {
 protected:
  // The strict flags are cleared first, because a value inherited from the shell could switch
  // calls to the consumer handshake. The security socket then points at this test's own ferrox,
  // not one running on the machine.
  void SetUp() override {
    env_.unset("FERROX_UDS_REQUIRE_ZRQN");
    env_.unset("ZRQN_STRICT_MODE");
    env_.set("HALVEX_SECURITY_SOCKET", ferrox_socket());
    ferrox_ = test_support::start_standin("ferrox", ferrox_socket());
  }

  std::string ferrox_socket() const { return dir_.file("ferrox.sock"); }
  std::string provider_socket() const { return dir_.file("corlath-fam1.sock"); }

  // A provider on the zrqn protocol whose "storage.get" echoes its params.
  void start_provider(boost::json::object zrqn_knobs = {}) {
    boost::json::object script{{"methods", {{"storage.get", {{"echo", true}}}}}};
    if (!zrqn_knobs.empty()) script["zrqn"] = std::move(zrqn_knobs);
    provider_ = test_support::start_standin("corlath", provider_socket(),
                                            boost::json::value(std::move(script)), {"--zrqn"});
  }

  // Each call gets its own io_context and client, so nothing carries over between calls. The
  // provider echoes the params, so a successful call returns exactly `{"k": 1}`.
  CallResult call_secure(const std::string& socket) {
    asio::io_context io;
    const auto client = AtomicClient::unix(socket);
    return test_support::run(io, client.call_secure("storage.get", boost::json::object{{"k", 1}}));
  }

  // Members are destroyed in reverse order: both child process objects go before the directory
  // holding their sockets, and the environment scope goes last.
  test_env::EnvScope env_;
  test_support::TempDir dir_;
  std::optional<test_support::ChildProcess> ferrox_;
  std::optional<test_support::ChildProcess> provider_;
};

TEST_F(SecureChannelStandin, SecureCallTravelsInEncryptedFrames) {
  start_provider();
  // The capture has to exist before the call, because the line it looks for is logged while the
  // channel is being set up.
  test_logs::LogCapture phase3(kPhase3Log);
  const auto got = call_secure(provider_socket());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (boost::json::object{{"k", 1}}));
  EXPECT_TRUE(logged(phase3, "Phase 3 encrypted channel established"));
}

TEST_F(SecureChannelStandin, NullCipherKeepsPlainLinesOnTheSameConnection) {
  start_provider({{"cipher", "null"}});
  test_logs::LogCapture phase3(kPhase3Log);
  const auto got = call_secure(provider_socket());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (boost::json::object{{"k", 1}}));
  EXPECT_TRUE(logged(phase3, "server responded with null cipher"));
  // The echoed result would look the same over encrypted frames, so the absence of this line is
  // what shows that the connection stayed on plain lines.
  EXPECT_FALSE(logged(phase3, "Phase 3 encrypted channel established"));
}

TEST_F(SecureChannelStandin, HandshakeRefusalReachesTheCaller) {
  start_provider({{"reject", "not_in_family"}});
  const auto got = call_secure(provider_socket());
  ASSERT_FALSE(got);
  // Kept in a named local because `failed` points into it and is used until the end of the test.
  const auto error = got.error();
  const auto* failed = std::get_if<ipc::IpcError::ConnectionFailed>(&error.detail);
  ASSERT_NE(failed, nullptr) << error.message();
  // message() is compared as the outermost text alone, while full() must also contain the cause
  // given by the provider.
  EXPECT_EQ(failed->source.message(), "ZRQN handshake failed for " + provider_socket());
  EXPECT_NE(failed->source.full().find("handshake rejected: not_in_family"), std::string::npos)
      << failed->source.full();
  // The refusal comes during the handshake, before the request is sent, so the error must say that
  // the call was not delivered.
  EXPECT_TRUE(failed->source.is_undelivered());
}

TEST_F(SecureChannelStandin, WithoutASecurityVantleNothingFallsBackToPlaintext) {
  start_provider();
  // Replaces the path set in SetUp. The provider is still up and reachable, so a client that fell
  // back to plaintext would get an answer and fail the ASSERT_FALSE below.
  env_.set("HALVEX_SECURITY_SOCKET", dir_.file("absent.sock"));
  env_.set("HALVEX_SOCKET_DIR", dir_.file("empty"));
  env_.unset("XDG_RUNTIME_DIR");
  env_.unset("SECURITY_PROVIDER_SOCKET");
  const auto got = call_secure(provider_socket());
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message().find("ZRQN handshake failed for"), std::string::npos)
      << got.error().message();
}

TEST_F(SecureChannelStandin, StrictSocketGetsTheConsumerHandshakeFromTheFamilySeed) {
  // The security vantle's own socket, marked strict: plain calls to it run the consumer
  // handshake, whose answer the vantle checks against the same seed.
  ferrox_.reset();
  // The vantle gets the seed with spaces and a newline around it, while the client below gets the
  // bare text. The first call can succeed only if that padding does not count.
  const std::string seed = "  family-seed-of-the-test\n";
  ferrox_ = test_support::start_standin("ferrox", ferrox_socket(), std::nullopt, {"--zrqn"},
                                        {{"FAMILY_SEED", seed}});
  // Set after the vantle has been started, so it affects the client in this process.
  env_.set("FERROX_UDS_REQUIRE_ZRQN", "1");
  asio::io_context io;
  const auto client = AtomicClient::unix(ferrox_socket());

  // The same client serves all three calls while the seed changes between them, so the seed has to
  // be looked up for each call and not stored when the client is built.
  env_.set("FAMILY_SEED", "family-seed-of-the-test");
  auto got = test_support::run(io, client.call("health", boost::json::object{}));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->as_object().at("status"), "healthy");

  env_.set("FAMILY_SEED", "another-seed");
  got = test_support::run(io, client.call("health", boost::json::object{}));
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message().find("ZRQN consumer handshake failed for"), std::string::npos);

  // All three variable names are cleared, since any one left set in the environment could still
  // supply a seed.
  env_.unset("FAMILY_SEED");
  env_.unset("HALVEX_FAMILY_SEED");
  env_.unset("FERROX_FAMILY_SEED");
  got = test_support::run(io, client.call("health", boost::json::object{}));
  ASSERT_FALSE(got);
  const auto error = got.error();
  const auto* failed = std::get_if<ipc::IpcError::ConnectionFailed>(&error.detail);
  ASSERT_NE(failed, nullptr);
  // The last link of the chain is the root cause. Comparing it with the factory's own message
  // separates a missing seed from the wrong seed tried above.
  EXPECT_EQ(failed->source.chain().back(), ZrqnError::no_family_seed().message());
}

}  // namespace
}  // namespace halvex::core::secure_channel
