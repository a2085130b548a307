/*
 * Runs call_capability_provider against real Unix sockets and checks the answer, the error text
 * and the log lines of each call. A test registers translations from a capability to a provider,
 * method and socket, then sends parameters through the fixture's call(), which runs the coroutine
 * on the fixture's io_context. The far end is either a child process that follows a JSON script or
 * a server on that same io_context. The later tests set a family and a security socket to see when
 * a call tries the ZRQN handshake, when it falls back to a plain call, and that a delivered
 * request is not repeated. Log captures must be opened before the call they watch.
 */
#include "routing/capability_call/provider_calls.hpp"

#include "base/json/read.hpp"
#include "base/json/write.hpp"
#include "core/ipc/connection.hpp"
#include "routing/capability_call/capability_call_test_support.hpp"
#include "support/build_paths.hpp"
#include "support/child_process.hpp"
#include "support/env_scope.hpp"
#include "support/io_run.hpp"
#include "support/log_capture.hpp"
#include "support/socket_group.hpp"
#include "support/stranger_listener.hpp"
#include "support/temp_dir.hpp"
#include "support/test_listeners.hpp"
#include "support/unix_socket.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/object.hpp>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace halvex::capability_call {

using capability_translation::ParamMappings;
using capability_translation::TranslationRegistry;
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_env::EnvScope;
using test_logs::LogCapture;

// LogCapture is opened on this target, so the tests' log checks depend on the provider calls
// logging under exactly this name.
constexpr const char* kLogTarget = "halvex_atomic_deploy::capability_translation";
// Several tests expect zero lines with this text or the next, which would also hold if the wording
// changed. The tests that expect one fallback line and two handshake lines are what tie both texts
// to the real log.
constexpr const char* kFallbackLine = "ZRQN failed for ";
constexpr const char* kHandshakeLine = "ZRQN handshake for capability ";

using call_testing::parse;

// Provider calls with no family, no security vantle and no strict sockets configured, unless a
// test configures them.
class ProviderCalls : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test and runs this first, so settings from the
  // developer's shell don't decide whether a call tries the secure channel.
  void SetUp() override {
    env.unset_secure_channel_settings();
    for (const auto* name : {"HALVEX_STRICT_DISCOVERY"}) env.unset(name);
  }

  // Starts the stand-in vantle on `socket` with `script`; it runs until the test ends.
  void start_standin(const std::string& socket, std::string_view script) {
    auto corlath = test_support::built_executable("verovorIre/corlath");
    ASSERT_TRUE(corlath) << corlath.error().message;
    const std::string script_file = socket + ".json";
    // The stream is a temporary that is closed at the end of this statement, so the script is
    // completely written before the child is started to read it.
    std::ofstream(script_file) << script;
    test_support::SpawnOptions options;
    // Socket and script are given on the command line, and these names are passed without a value
    // so that settings of the test's own environment don't compete with them.
    for (const char* name : {"CORLATH_SOCKET", "VANTLE_SOCKET", "VANTLE_TCP_PORT", "FAMILY_ID",
                             "HALVEX_FAMILY_ID", "STANDIN_SCRIPT"}) {
      options.env.emplace_back(name, std::nullopt);
    }
    auto child = test_support::ChildProcess::spawn(
        {corlath->string(), "server", "--socket", socket, "--script", script_file}, options);
    ASSERT_TRUE(child) << child.error().message;
    // A spawned process needs time before it listens, and a call made earlier would fail to
    // connect. The wait is limited to 20 seconds.
    ASSERT_TRUE(
        test_support::wait_for_unix_socket(socket, test_support::deadline_in(20s), &*child));
    // The child is moved into the fixture only after the wait, which still needs the local object.
    // From then on the vector owns it until the test ends.
    children.push_back(std::move(*child));
  }

  // Servers that a test creates on io make progress while this runs the coroutine on the same io.
  // That lets one test play client, provider and security vantle without threads of its own.
  base::Result<boost::json::value> call(const TranslationRegistry& registry,
                                        std::string_view capability, boost::json::value params) {
    return test_support::run(io, call_capability_provider(registry, capability, std::move(params)));
  }

  // Members are destroyed in reverse order: the children go first and the directory with their
  // sockets and scripts goes last. Keep dir at the top when adding members.
  test_support::TempDir dir;
  EnvScope env;
  asio::io_context io;
  std::vector<test_support::ChildProcess> children;
};

// The lookup is by exact name: another case, a trailing space or just the part before the dot
// finds nothing. No line is logged, not even the one that announces a translation.
TEST_F(ProviderCalls, UnknownCapabilityFailsAtOnceAndQuietly) {
  TranslationRegistry empty;
  TranslationRegistry registry;
  // Nobody listens on this socket, so a name that matched by mistake would show up as a connection
  // error instead of the expected text.
  registry.register_translation("crypto.encrypt", "ferrox", "encrypt", dir.file("none.sock"),
                                std::nullopt, false);
  const std::pair<const TranslationRegistry*, const char*> cases[] = {
      {&empty, "crypto.encrypt"},
      {&registry, "crypto.Encrypt"},
      {&registry, "crypto.encrypt "},
      {&registry, "crypto"},
  };
  for (const auto& [which, capability] : cases) {
    LogCapture logs(kLogTarget);
    auto result = call(*which, capability, boost::json::object());
    ASSERT_FALSE(result) << capability;
    EXPECT_EQ(result.error().full(), std::string("No provider for capability: ") + capability);
    EXPECT_TRUE(logs.lines().empty()) << capability;
  }
}

// A provider's socket counts only when this user or root serves it, unless the provider's own
// variable (<PROVIDER>_SOCKET) names it: then it is the user's word, whoever serves it.
TEST_F(ProviderCalls, AStrangersSocketIsUsedOnlyWhenTheProvidersVariableNamesIt) {
  // The test needs a listener that runs as somebody else, which not every machine can provide, so
  // it is skipped with the reason instead of failing.
  if (auto reason = test_support::StrangerListener::unavailable_reason()) GTEST_SKIP() << *reason;
  const std::filesystem::path shared = dir.path() / "shared";
  const auto group = test_support::shared_socket_dir(dir.path(), shared);
  ASSERT_TRUE(group);
  const std::string socket = (shared / "zed.sock").string();
  auto stranger = test_support::StrangerListener::unix_path(
      socket, R"({"jsonrpc":"2.0","id":1,"result":{"ok":true}})", *group);
  ASSERT_TRUE(stranger.listening());
  TranslationRegistry registry;
  registry.register_translation("crypto.encrypt", "zed", "encrypt", socket, std::nullopt, false);

  EXPECT_FALSE(call(registry, "crypto.encrypt", boost::json::object()));
  // Empty input at the listener shows that the call was refused before the request was sent. A
  // failure after sending would satisfy the check above just as well.
  EXPECT_EQ(stranger.received(), "");
  // The variable's name is the provider's name zed in upper case plus _SOCKET. It holds the same
  // path that is registered already, so the only thing that changes between the two calls is that
  // the user has named it.
  env.set("ZED_SOCKET", socket);
  const auto answered = call(registry, "crypto.encrypt", boost::json::object());
  EXPECT_TRUE(answered) << answered.error().full();
  // The request carries the provider's method, encrypt, and not the capability crypto.encrypt.
  EXPECT_NE(stranger.received().find(R"("method":"encrypt")"), std::string::npos);
}

// The label is also the capability name under which the case is registered, so labels must differ.
// The flag renamed says whether the log line with the mapped parameters is expected.
struct MappingCase {
  const char* label;
  ParamMappings mappings;
  const char* params;
  const char* sent;  // what the provider receives, members in the order it receives them
  bool renamed;
};

TEST_F(ProviderCalls, TopLevelParameterNamesAreRenamedAsTheTranslationSays) {
  const std::string socket = dir.file("echo.sock");
  start_standin(socket, R"({"methods": {"m": {"echo": true}}})");
  // With a mapped to b, {"a":1,"b":2} first gives b the value 1 and then the original b overwrites
  // it with 2. With b mapped to a, the 2 lands on a in the same way. A renamed object is expected
  // in the order of its new names, which puts c before z, while an object without mappings keeps
  // the order it was given.
  const MappingCase cases[] = {
      {"no mappings: sent as given", {}, R"({"b":1,"a":{"b":2}})", R"({"b":1,"a":{"b":2}})", false},
      {"a onto b: the later name b wins", {{"a", "b"}}, R"({"a":1,"b":2})", R"({"b":2})", true},
      {"b onto a: b still wins", {{"b", "a"}}, R"({"a":1,"b":2})", R"({"a":2})", true},
      {"only top-level names; unused mappings do nothing",
       {{"x", "y"}, {"a", "z"}},
       R"({"a":{"x":1},"c":[{"x":2}]})",
       R"({"c":[{"x":2}],"z":{"x":1}})",
       true},
      {"an array is not renamed", {{"a", "b"}}, R"([{"a":1}])", R"([{"a":1}])", false},
      {"a string is not renamed", {{"a", "b"}}, R"("a")", R"("a")", false},
  };
  TranslationRegistry registry;
  for (const auto& c : cases) {
    registry.register_translation(c.label, "echo", "m", socket, c.mappings, false);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    LogCapture logs(kLogTarget);
    auto result = call(registry, c.label, parse(c.params));
    ASSERT_TRUE(result) << result.error().full();
    EXPECT_EQ(json::to_text(*result), c.sent);
    // A mapping that matches no top-level name doesn't suppress this line by itself; what matters
    // is that there are mappings and that the parameters are an object. Arrays and strings pass
    // through without it.
    EXPECT_EQ(logs.count(spdlog::level::debug, "   Params (after mapping): "), c.renamed ? 1u : 0u);
  }

  // Null params are sent as null, which the echo answers with a null result: no result at all.
  auto null_sent = call(registry, "a onto b: the later name b wins", nullptr);
  ASSERT_FALSE(null_sent);
  EXPECT_EQ(null_sent.error().full(),
            "Provider echo error for a onto b: the later name b wins: missing result in response "
            "from unix://" +
                socket);
}

// The echo puts the private key into the result as well as into the parameters, so one call tests
// the logging of both directions.
TEST_F(ProviderCalls, RenamedKeyAgreementParamsReachTheProvidersMethodAndNeverTheLog) {
  const std::string socket = dir.file("ferrox.sock");
  // Only the provider's method name is scripted, so the call can't succeed under the capability's
  // own name.
  start_standin(socket, R"({"methods": {"crypto.x25519_derive_secret": {"echo": true}}})");
  TranslationRegistry registry;
  registry.register_translation(
      "crypto.ecdh_derive", "ferrox", "crypto.x25519_derive_secret", socket,
      ParamMappings{{"private_key", "our_secret"}, {"public_key", "their_public"}}, false);

  LogCapture logs(kLogTarget);
  auto result = call(registry, "crypto.ecdh_derive",
                     parse(R"({"public_key":"pub-1","private_key":"very-private-2","extra":3})"));
  ASSERT_TRUE(result) << result.error().full();
  // The member extra has no mapping and arrives under its own name, beside the two renamed ones.
  EXPECT_EQ(json::to_text(*result),
            R"({"extra":3,"our_secret":"very-private-2","their_public":"pub-1"})");

  EXPECT_TRUE(logs.has(spdlog::level::info,
                       "Translating crypto.ecdh_derive → crypto.x25519_derive_secret (provider: "
                       "ferrox, socket: " +
                           socket + ")"));
  EXPECT_TRUE(logs.has(spdlog::level::info,
                       "Provider RPC: method=crypto.x25519_derive_secret, socket=" + socket));
  EXPECT_TRUE(logs.has(spdlog::level::info, "Provider RPC response received"));
  // The trace lines for parameters and result must exist. Otherwise the secrecy check below could
  // pass simply because nothing was logged about them.
  EXPECT_EQ(logs.count(spdlog::level::trace, "Params: "), 1u);
  EXPECT_EQ(logs.count(spdlog::level::trace, "Result: "), 1u);
  EXPECT_FALSE(logs.contains("very-private-2"));
  EXPECT_EQ(logs.count(spdlog::level::debug, kHandshakeLine), 0u);
}

// One provider answers with an error and the other can't be reached; both messages start with the
// provider and the capability, so a caller can tell which translation failed.
TEST_F(ProviderCalls, FailuresNameTheProviderAndTheCapability) {
  const std::string socket = dir.file("corlath.sock");
  start_standin(
      socket,
      R"({"methods": {"put": {"error": {"code": -32000, "message": "disk full", "data": 7}}}})");
  const std::string missing = dir.file("gone.sock");
  TranslationRegistry registry;
  registry.register_translation("storage.store", "corlath", "put", socket, std::nullopt, false);
  registry.register_translation("storage.lost", "corlath", "put", missing, std::nullopt, false);

  auto refused = call(registry, "storage.store", boost::json::object());
  ASSERT_FALSE(refused);
  // A chain of one entry means that the whole story is in a single message with no nested cause.
  // The error's code and message are kept, while its data member, 7, does not appear.
  EXPECT_EQ(refused.error().chain(),
            std::vector<std::string>{"Provider corlath error for storage.store: JSON-RPC error "
                                     "-32000 from unix://" +
                                     socket + ": disk full"});

  auto unreachable = call(registry, "storage.lost", boost::json::object());
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().chain().size(), 1u);
  // Only the beginning is compared, because the text after the last colon gives the reason for the
  // failed connection, which can differ between systems.
  EXPECT_TRUE(unreachable.error().message().starts_with(
      "Provider corlath error for storage.lost: connection failed to unix://" + missing + ": "))
      << unreachable.error().message();
}

// A family_id of nullopt leaves the variable unset, which is a different case from the family
// named default.
struct ChannelCase {
  const char* socket_name;
  std::optional<std::string> family_id;
  bool security_vantle;
  bool secure_attempt;
};

TEST_F(ProviderCalls, OnlyFamilySocketsOfAConfiguredFamilyWithASecurityVantleTryTheSecureChannel) {
  // The security vantle's socket exists but nobody answers there: a secure attempt fails before
  // the request leaves, and without enforcement the plain call follows.
  const std::string security = dir.file("ferrox.sock");
  test_support::make_dead_socket(security);
  env.set("HALVEX_ZRQN_ENFORCE", "0");
  const char* script = R"({"methods": {"m": {"result": {"ok": true}}}})";
  start_standin(dir.file("provider.sock"), script);
  start_standin(dir.file("provider-fam1.sock"), script);

  // The last row meets every condition and is the only one that expects an attempt. The rows
  // before it each spoil one: a socket name without the family, no family, the family default, and
  // no security vantle.
  const ChannelCase cases[] = {
      {"provider.sock", "fam1", true, false},
      {"provider-fam1.sock", std::nullopt, true, false},
      {"provider-fam1.sock", "default", true, false},
      {"provider-fam1.sock", "fam1", false, false},
      {"provider-fam1.sock", "fam1", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.socket_name) + " " + c.family_id.value_or("<none>") +
                 (c.security_vantle ? " with" : " without") + " security vantle");
    // These settings belong to one row. A scope inside the loop ends with the row, so a family or
    // security socket doesn't leak into the next one.
    EnvScope local;
    local.put("FAMILY_ID", c.family_id);
    local.put("HALVEX_SECURITY_SOCKET",
              c.security_vantle ? std::optional<std::string>(security) : std::nullopt);
    TranslationRegistry registry;
    registry.register_translation("c", "p", "m", dir.file(c.socket_name), std::nullopt, false);

    LogCapture logs(kLogTarget);
    auto result = call(registry, "c", boost::json::object());
    ASSERT_TRUE(result) << result.error().full();
    EXPECT_EQ(*result, parse(R"({"ok":true})"));
    // The plain answer is the same in all five rows, since the failed attempt falls back to a
    // plain call. The handshake line is therefore the only sign that the secure channel was tried.
    EXPECT_EQ(logs.has(spdlog::level::debug, "ZRQN handshake for capability c"), c.secure_attempt);
  }
}

// The provider's socket doesn't exist, so both rounds fail with the same message, which names the
// provider's socket and not the dead security socket. Only the log tells them apart: one fallback
// line without enforcement, none with it.
TEST_F(ProviderCalls, PlainFallbackOnlyWithoutEnforcementAndOnlyBeforeDelivery) {
  const std::string security = dir.file("ferrox.sock");
  test_support::make_dead_socket(security);
  env.set("HALVEX_SECURITY_SOCKET", security);
  env.set("FAMILY_ID", "fam1");
  const std::string missing = dir.file("provider-fam1.sock");
  TranslationRegistry registry;
  registry.register_translation("c", "p", "m", missing, std::nullopt, false);
  const std::string prefix = "Provider p error for c: connection failed to unix://" + missing;

  for (const bool enforced : {false, true}) {
    SCOPED_TRACE(enforced ? "enforced" : "not enforced");
    EnvScope local;
    local.set("HALVEX_ZRQN_ENFORCE", enforced ? "1" : "0");
    LogCapture logs(kLogTarget);
    auto result = call(registry, "c", boost::json::object());
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message().starts_with(prefix)) << result.error().message();
    EXPECT_EQ(logs.count(spdlog::level::debug, kFallbackLine), enforced ? 0u : 1u);
  }
}

// The line is taken by value so that the coroutine frame owns the bytes; the buffer only points at
// them and must stay valid until write_all has finished. The newline is added because the peers
// read one message per line.
asio::awaitable<void> send_line(core::ipc::IpcStream& stream, std::string line) {
  line.push_back('\n');
  const std::array<asio::const_buffer, 1> buffers{asio::buffer(line)};
  co_await stream.write_all(buffers);
}

// A security vantle that serves the three calls of the client handshake, with a shared secret
// that is no key material: the channel it helps to open stays plaintext.
asio::awaitable<void> serve_security_call(core::ipc::IpcStream& stream, std::size_t) {
  // Each connection carries one request. An unreadable line or anything but a JSON object ends the
  // connection without an answer.
  auto line = co_await core::ipc::read_line(stream);
  if (!line) co_return;
  auto request = json::read(*line);
  if (!request || !request->is_object()) co_return;
  const auto& method = request->at("method");
  boost::json::value result;
  // The first two steps are matched by method name, and any other method gets the hmac answer.
  if (method == "x25519_generate_ephemeral") {
    result = parse(R"({"public_key":"client-pub","secret_key":"client-secret"})");
  } else if (method == "crypto.x25519_derive_secret") {
    result = parse(R"({"shared_secret":"not key material"})");
  } else {
    result = parse(R"({"hmac":"answer"})");
  }
  boost::json::object response{{"jsonrpc", "2.0"}, {"id", request->at("id")}, {"result", result}};
  co_await send_line(stream, json::to_text(response));
}

// A provider that answers the zrqn handshake when a connection opens with one, then answers
// every request with `answer` (its "result" or "error" member) and counts the requests.
class CountingProvider {
 public:
  // The state is shared so that a connection still being served keeps it alive by itself. It is
  // passed to serve by value, which puts a reference in the coroutine's own frame instead of
  // relying on the lambda's capture.
  CountingProvider(asio::io_context& io, const std::string& socket, boost::json::object answer)
      : state_(std::make_shared<State>(State{std::move(answer), 0})) {
    server_ = test_support::StreamServer::unix_path(
        io, socket, [state = state_](core::ipc::IpcStream& stream, std::size_t) {
          return serve(stream, state);
        });
  }

  // Handshake messages are not counted, so after one delivered call the number is 1 whether it
  // came over the secure channel or not.
  std::size_t requests() const { return state_->requests; }

 private:
  struct State {
    boost::json::object answer;
    std::size_t requests = 0;
  };

  // Serves one request per connection, and the first line decides how. A message with a method is
  // already the request; one without is taken as the opening of a handshake, and the request is
  // read after it.
  static asio::awaitable<void> serve(core::ipc::IpcStream& stream, std::shared_ptr<State> state) {
    auto line = co_await core::ipc::read_line(stream);
    if (!line || line->empty()) co_return;
    auto message = json::read(*line);
    if (!message || !message->is_object()) co_return;
    if (!message->as_object().contains("method")) {
      // ClientHello in, ServerHello out, ChallengeResponse in, HandshakeComplete out.
      co_await send_line(
          stream,
          R"({"version":1,"server_ephemeral_pub":"server-pub","challenge":"c","session_id":"s1"})");
      // The client's answer to the challenge only has to be there; its content is not checked.
      auto challenge = co_await core::ipc::read_line(stream);
      if (!challenge || challenge->empty()) co_return;
      co_await send_line(stream, R"({"cipher":"null","session_id":"s1"})");
      // The request replaces the handshake's opening in line and message, so the code below serves
      // both kinds of connection. It can be read as a plain JSON line because the null cipher was
      // chosen.
      line = co_await core::ipc::read_line(stream);
      if (!line || line->empty()) co_return;
      message = json::read(*line);
      if (!message || !message->is_object()) co_return;
    }
    // Counted before the reply is sent, so a request that arrived is counted even if its answer
    // gets lost.
    ++state->requests;
    // A copy, because the stored answer serves every request and each response needs the id of its
    // own request.
    boost::json::object response = state->answer;
    response["jsonrpc"] = "2.0";
    response["id"] = message->at("id");
    co_await send_line(stream, json::to_text(response));
  }

  std::shared_ptr<State> state_;
  std::unique_ptr<test_support::StreamServer> server_;
};

TEST_F(ProviderCalls, ASecureCallThatReachedTheProviderIsNeverSentAgain) {
  // Without enforcement a plain retry is allowed, but only for a request that never left.
  env.set("FAMILY_ID", "fam1");
  env.set("HALVEX_ZRQN_ENFORCE", "0");
  const std::string security_socket = dir.file("ferrox.sock");
  env.set("HALVEX_SECURITY_SOCKET", security_socket);
  // Unlike the dead sockets of the tests above, this security vantle answers, so the handshake can
  // finish and the request really leaves over the secure channel.
  auto security = test_support::StreamServer::unix_path(io, security_socket, serve_security_call);

  const std::string refusing_socket = dir.file("refusing-fam1.sock");
  const std::string storing_socket = dir.file("storing-fam1.sock");
  // An error from the provider is the tempting case for a retry: the secure call has failed, yet
  // the provider has already handled the request. A retry would raise the count to 2.
  CountingProvider refusing(io, refusing_socket,
                            parse(R"({"error":{"code":-32000,"message":"boom"}})").as_object());
  CountingProvider storing(io, storing_socket, parse(R"({"result":{"stored":1}})").as_object());
  TranslationRegistry registry;
  registry.register_translation("storage.put", "corlath", "put", refusing_socket, std::nullopt,
                                false);
  registry.register_translation("storage.keep", "corlath", "put", storing_socket, std::nullopt,
                                false);

  LogCapture logs(kLogTarget);
  auto refused = call(registry, "storage.put", boost::json::object());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full(),
            "Provider corlath error for storage.put: JSON-RPC error -32000 from unix://" +
                refusing_socket + ": boom");
  EXPECT_EQ(refusing.requests(), 1u);

  // The successful counterpart: the result comes back through the secure channel, and the provider
  // has seen one request.
  auto stored = call(registry, "storage.keep", boost::json::object());
  ASSERT_TRUE(stored) << stored.error().full();
  EXPECT_EQ(*stored, parse(R"({"stored":1})"));
  EXPECT_EQ(storing.requests(), 1u);

  // One handshake line per call. Without this check the counts of 1 would also hold if both calls
  // had gone over the plain channel from the start.
  EXPECT_EQ(logs.count(spdlog::level::debug, kHandshakeLine), 2u);
  EXPECT_EQ(logs.count(spdlog::level::debug, kFallbackLine), 0u);
}

}  // namespace
}  // namespace halvex::capability_call
