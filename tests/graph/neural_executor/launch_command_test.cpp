#include "graph/neural_executor/launch_command.hpp"

#include "base/log_targets.hpp"
#include "graph/neural_executor/internal/launch_args.hpp"
#include "graph/neural_executor/internal/launch_profile_document.hpp"
#include "support/io_run.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace halvex::neural_executor {
namespace {

using Env = std::map<std::string, std::string>;
using Ports = std::map<std::string, std::uint16_t>;
using Args = std::vector<std::string>;

// Unlike any path assigned_socket builds, so a mix-up of a vantle's own socket with a peer's shows
// in the comparison.
constexpr const char* kOwnSocket = "/run/vellix/self.sock";
constexpr const char* kFamily = "fam-7";

// The socket path that the stand-in context assigns to a vantle.
std::string assigned_socket(const std::string& vantle) {
  return "/run/vellix/" + vantle + "-fam-7.sock";
}

// A run's context as far as a launch reads it: fixed ports per vantle and a socket path per name.
class LaunchRun {
 public:
  // Both callbacks capture this, so a LaunchRun must stay where it was constructed: the context of
  // a copy would still read from and record into the original.
  LaunchRun(bool tcp_only, Ports ports) : ports_(std::move(ports)) {
    context_.tcp_only = tcp_only;
    context_.tcp_port_for =
        [this](std::string vantle) -> boost::asio::awaitable<std::optional<std::uint16_t>> {
      port_lookups_.push_back(vantle);
      const auto found = ports_.find(vantle);
      // A vantle without a port is an ordinary answer, not an error; the builder then falls back
      // or leaves the flag out.
      if (found == ports_.end()) co_return std::nullopt;
      co_return found->second;
    };
    context_.socket_path_for =
        [this](std::string vantle) -> boost::asio::awaitable<base::Result<std::string>> {
      // Every call is recorded, repeats included, which lets a test count how often a name was
      // asked for.
      socket_lookups_.push_back(vantle);
      co_return assigned_socket(vantle);
    };
  }

  // The builder extends the command in place, so it is taken by value and handed back. The default
  // is an empty command, whose result then holds just what the profile added.
  VantleCommand launch(const std::string& vantle, VantleCommand command = {}) {
    boost::asio::io_context io;
    test_support::run(io, build_launch_args(command, vantle, kOwnSocket, kFamily, context_));
    return command;
  }

  // Like launch, but with a given profile set in place of the built-in one.
  VantleCommand launch_with(const LaunchProfileSet& profiles, const std::string& vantle) {
    VantleCommand command;
    boost::asio::io_context io;
    test_support::run(
        io, internal::append_launch_args(profiles, command, vantle, kOwnSocket, kFamily, context_));
    return command;
  }

  // The lookups add up over all launches of one LaunchRun; a test that counts them needs a fresh
  // one.
  const std::vector<std::string>& socket_lookups() const { return socket_lookups_; }
  const std::vector<std::string>& port_lookups() const { return port_lookups_; }

 private:
  Ports ports_;
  LaunchContext context_;
  std::vector<std::string> socket_lookups_;
  std::vector<std::string> port_lookups_;
};

// The ferrox address appears in three variables. Both addresses are parameters because each peer
// is resolved on its own: ferrox may be on TCP while neural-api is still on a socket.
Env lyrion_env(const std::string& ferrox, const std::string& neural_api) {
  return {{"FERROX_MODE", "direct"},
          {"LYRION_SECURITY_PROVIDER", "ferrox"},
          {"FERROX_SOCKET", ferrox},
          {"SECURITY_PROVIDER_SOCKET", ferrox},
          {"CRYPTO_PROVIDER_SOCKET", ferrox},
          {"NEURAL_API_SOCKET", neural_api},
          {"FAMILY_ID", kFamily}};
}

TEST(LaunchCommand, ArgumentsAndEnvironmentOfTheBuiltInProfiles) {
  const std::string ferrox_socket = assigned_socket("ferrox");
  const std::string api_socket = assigned_socket("neural-api");
  const Ports lyrion_and_ferrox = {{"lyrion", 9901}, {"ferrox", 9900}};
  struct Case {
    const char* what;
    std::string vantle;
    bool tcp_only;
    Ports ports;
    Args args;
    Env env;
  };
  // In TCP-only mode lyrion's --listen takes the place of --socket, and without a port of its own
  // it gets neither flag. A peer without a port keeps its socket path. ferrox, grubwick, corlath
  // and vimble keep --socket in either mode. A name without a profile, which includes "Ferrox"
  // since case matters, gets the default flags plus VANTLE_SOCKET.
  const std::vector<Case> cases = {
      {"lyrion on sockets",
       "lyrion",
       false,
       {},
       {"--socket", kOwnSocket, "--ferrox-socket", ferrox_socket},
       lyrion_env(ferrox_socket, api_socket)},
      {"lyrion with ports recorded but not TCP-only",
       "lyrion",
       false,
       lyrion_and_ferrox,
       {"--socket", kOwnSocket, "--ferrox-socket", ferrox_socket},
       lyrion_env(ferrox_socket, api_socket)},
      {"lyrion TCP-only, neural-api without port",
       "lyrion",
       true,
       lyrion_and_ferrox,
       {"--listen", "127.0.0.1:9901", "--ferrox-socket", "tcp://127.0.0.1:9900"},
       lyrion_env("tcp://127.0.0.1:9900", api_socket)},
      {"lyrion TCP-only without its own port",
       "lyrion",
       true,
       {{"ferrox", 9900}},
       {"--ferrox-socket", "tcp://127.0.0.1:9900"},
       lyrion_env("tcp://127.0.0.1:9900", api_socket)},
      {"lyrion TCP-only, no ports at all",
       "lyrion",
       true,
       {},
       {"--ferrox-socket", ferrox_socket},
       lyrion_env(ferrox_socket, api_socket)},
      {"ferrox on sockets",
       "ferrox",
       false,
       {},
       {"--socket", kOwnSocket, "--family-id", kFamily},
       {}},
      {"ferrox TCP-only has no listen flag",
       "ferrox",
       true,
       {{"ferrox", 9900}},
       {"--socket", kOwnSocket, "--family-id", kFamily},
       {}},
      {"grubwick", "grubwick", false, {}, {"--socket", kOwnSocket, "--family-id", kFamily}, {}},
      {"corlath", "corlath", true, {}, {"--socket", kOwnSocket, "--family-id", kFamily}, {}},
      {"vimble on sockets",
       "vimble",
       false,
       {},
       {"--socket", kOwnSocket},
       {{"SERVICE_MESH_ENDPOINT", api_socket}}},
      {"vimble TCP-only reaches a neural-api port",
       "vimble",
       true,
       {{"neural-api", 9800}},
       {"--socket", kOwnSocket},
       {{"SERVICE_MESH_ENDPOINT", "tcp://127.0.0.1:9800"}}},
      {"no profile",
       "songbird",
       false,
       {},
       {"--socket", kOwnSocket, "--family-id", kFamily},
       {{"VANTLE_SOCKET", kOwnSocket}}},
      {"no profile, TCP-only",
       "songbird",
       true,
       {{"songbird", 9905}},
       {"--socket", kOwnSocket, "--family-id", kFamily},
       {{"VANTLE_SOCKET", kOwnSocket}}},
      {"name in other case has no profile",
       "Ferrox",
       false,
       {},
       {"--socket", kOwnSocket, "--family-id", kFamily},
       {{"VANTLE_SOCKET", kOwnSocket}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LaunchRun run(c.tcp_only, c.ports);
    const VantleCommand command = run.launch(c.vantle);
    EXPECT_EQ(command.args, c.args);
    // The whole map is compared, so a variable too many fails the case as much as a missing one.
    EXPECT_EQ(command.env, c.env);
  }
}

TEST(LaunchCommand, AppendsAfterWhatTheCommandHoldsAndReplacesSameNamedVariables) {
  // ferrox has no port here, so its address is a socket path despite TCP-only mode.
  LaunchRun run(true, {{"lyrion", 9901}});
  VantleCommand command;
  command.program = "/opt/verovorIre/lyrion";
  command.args = {"serve", "--port", "9901"};
  // FAMILY_ID and FERROX_MODE clash with variables of lyrion's profile and must give way;
  // VANTLE_TCP_PORT does not and must survive.
  command.env = {{"VANTLE_TCP_PORT", "9901"}, {"FAMILY_ID", "stale"}, {"FERROX_MODE", "relay"}};
  command = run.launch("lyrion", std::move(command));
  EXPECT_EQ(command.program, "/opt/verovorIre/lyrion");
  const std::string ferrox_socket = assigned_socket("ferrox");
  // Existing arguments stay first and are not merged with new ones: --port 9901 remains although
  // --listen names the same port.
  EXPECT_EQ(command.args, (Args{"serve", "--port", "9901", "--listen", "127.0.0.1:9901",
                                "--ferrox-socket", ferrox_socket}));
  EXPECT_EQ(command.env.at("VANTLE_TCP_PORT"), "9901");
  EXPECT_EQ(command.env.at("FAMILY_ID"), kFamily);
  EXPECT_EQ(command.env.at("FERROX_MODE"), "direct");
}

using test_logs::LogCapture;

TEST(LaunchCommand, LogLinesOfEachMode) {
  const std::string logger(base::log_targets::kExecutorLaunchProfiles);
  {
    // Each block opens its own capture, so its line counts start from zero.
    LogCapture logs{logger};
    LaunchRun run(true, {{"lyrion", 9901}, {"ferrox", 9900}});
    run.launch("lyrion");
    EXPECT_TRUE(logs.has(spdlog::level::info, "   TCP-only: lyrion --listen 127.0.0.1:9901"));
    // One such line is logged for each variable given a TCP address. FERROX_SOCKET,
    // SECURITY_PROVIDER_SOCKET and CRYPTO_PROVIDER_SOCKET make the three counted below.
    EXPECT_TRUE(
        logs.has(spdlog::level::info, "   TCP-only env: FERROX_SOCKET=tcp://127.0.0.1:9900"));
    EXPECT_TRUE(
        logs.has(spdlog::level::info, "   TCP-only: lyrion → ferrox @ tcp://127.0.0.1:9900"));
    // neural-api has no port: its socket path is set without a line.
    EXPECT_EQ(logs.count(spdlog::level::info, "   TCP-only env: "), 3u);
    // "Bonding" belongs to a peer reached by socket, and ferrox is on TCP here.
    EXPECT_FALSE(logs.contains("Bonding"));
    // Assigned socket paths contain the family id too, so this rules out both in the log.
    EXPECT_FALSE(logs.contains(kFamily));
    // The empty text matches any message, so this means no warnings at all.
    EXPECT_EQ(logs.count(spdlog::level::warn, ""), 0u);
  }
  {
    LogCapture logs{logger};
    LaunchRun run(true, {});
    run.launch("lyrion");
    // Without ports the missing --listen goes unreported; the one line is for the peer on the
    // command line, not for the variables.
    EXPECT_EQ(logs.lines().size(), 1u);
    EXPECT_TRUE(
        logs.has(spdlog::level::info, "   Bonding lyrion → ferrox: " + assigned_socket("ferrox")));
  }
  {
    LogCapture logs{logger};
    LaunchRun run(false, {});
    run.launch("ferrox");
    run.launch("songbird");
    // ferrox on sockets logs nothing, so the single line must come from songbird.
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_TRUE(
        logs.has(spdlog::level::warn, "   No launch profile for 'songbird', using defaults"));
  }
}

// Ports are asked for only in TCP-only mode, and a peer given by its port costs no socket
// assignment.
TEST(LaunchCommand, ContextIsAskedOnlyForWhatTheModeNeeds) {
  // A port is recorded for ferrox, so the empty list of port lookups is due to the mode and not to
  // a lack of ports.
  LaunchRun sockets(false, {{"ferrox", 9900}});
  sockets.launch("lyrion");
  EXPECT_TRUE(sockets.port_lookups().empty());
  // Map order is no promise: compare the names looked up, not their order.
  std::vector<std::string> looked_up = sockets.socket_lookups();
  std::sort(looked_up.begin(), looked_up.end());
  // ferrox is asked for once per use, without caching: three variables and --ferrox-socket make
  // four. lyrion is absent because its own socket is passed in.
  EXPECT_EQ(looked_up,
            (std::vector<std::string>{"ferrox", "ferrox", "ferrox", "ferrox", "neural-api"}));

  LaunchRun tcp(true, {{"lyrion", 9901}, {"ferrox", 9900}});
  tcp.launch("lyrion");
  // The port of ferrox covers all four of its uses, which leaves only neural-api to need a socket
  // path.
  EXPECT_EQ(tcp.socket_lookups(), (std::vector<std::string>{"neural-api"}));
}

// Conventions the built-in document does not use.
TEST(LaunchCommand, OtherDocumentsConventions) {
  // alpha overrides both settings of [default], while beta is empty and inherits them. The
  // "$family_id" spellings are spread over three tables because each table treats them
  // differently. "--bind" stays out of the results, as the run is not TCP-only.
  const auto profiles = internal::read_launch_profiles(R"toml(
[default]
socket_flag = "--unix"
pass_family_id = false
[profiles.alpha]
socket_flag = "--own-socket"
pass_family_id = true
tcp_listen_flag = "--bind"
[profiles.alpha.extra_env]
LITERAL = "$family_id"
BRACED = "${FAMILY_ID}"
[profiles.alpha.env_sockets]
FAMILY_REF = "$family_id"
PREFIXED = "$family_id2"
[profiles.alpha.cli_sockets]
"--family-peer" = "$family_id"
[profiles.beta]
)toml");
  ASSERT_TRUE(profiles) << profiles.error().message;

  LaunchRun run(false, {});
  const VantleCommand alpha = run.launch_with(*profiles, "alpha");
  // In cli_sockets "$family_id" has no special meaning: it is taken as a vantle's name and gives
  // /run/vellix/$family_id-fam-7.sock.
  EXPECT_EQ(alpha.args, (Args{"--own-socket", kOwnSocket, "--family-id", kFamily, "--family-peer",
                              assigned_socket("$family_id")}));
  // extra_env passes its values on untouched. In env_sockets the family id replaces a value that
  // is exactly "$family_id"; "$family_id2" merely starts that way and is looked up as a name.
  EXPECT_EQ(alpha.env, (Env{{"LITERAL", "$family_id"},
                            {"BRACED", "${FAMILY_ID}"},
                            {"FAMILY_REF", kFamily},
                            {"PREFIXED", assigned_socket("$family_id2")}}));

  // An empty profile takes the default's flag and family choice, and no socket variable.
  const VantleCommand beta = run.launch_with(*profiles, "beta");
  EXPECT_EQ(beta.args, (Args{"--unix", kOwnSocket}));
  EXPECT_TRUE(beta.env.empty());

  // Without a profile and without a socket variable in the default, nothing is set.
  const auto no_variable = internal::read_launch_profiles("[default]\n");
  ASSERT_TRUE(no_variable);
  const VantleCommand gamma = run.launch_with(*no_variable, "gamma");
  // The [default] table is empty, so --socket and passing the family id are what absent keys stand
  // for.
  EXPECT_EQ(gamma.args, (Args{"--socket", kOwnSocket, "--family-id", kFamily}));
  EXPECT_TRUE(gamma.env.empty());
}

TEST(LaunchCommand, TcpAddressForms) {
  EXPECT_EQ(tcp_listen_address(9901), "127.0.0.1:9901");
  EXPECT_EQ(tcp_peer_address(65535), "tcp://127.0.0.1:65535");
  // Port 0 is formatted like any other; these helpers do not reject it.
  EXPECT_EQ(tcp_peer_address(0), "tcp://127.0.0.1:0");
}

}  // namespace
}  // namespace halvex::neural_executor
