// Listeners of another user where halvex looks for a vantle: an abstract name, the TCP port
// derived from the vantle's name, and a socket file at a vantle's well-known name in the socket
// directory, which any member of the socket group may bind in. The commands a user runs (the
// lineage check, the model cache, the server's start-up, the token verifier, the trust routes)
// must skip such a stranger before sending it anything, go on to the next place, and never report
// as verified, trusted or registered what only the stranger would have confirmed; the same names
// served by this user's own stand-in are used. A call that only a stranger could serve fails
// saying why.

#include "e2e/curl_reply.hpp"
#include "e2e/private_server.hpp"
#include "support/build_paths.hpp"
#include "support/child_process.hpp"
#include "support/socket_group.hpp"
#include "support/standin_process.hpp"
#include "support/stranger_listener.hpp"
#include "support/temp_dir.hpp"
#include "support/test_listeners.hpp"
#include "support/unix_socket.hpp"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::test_support {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What a stranger playing the security vantle answers to any request: a confirmed lineage.
constexpr std::string_view kForgedVerdict =
    R"({"jsonrpc":"2.0","id":1,"result":{"valid":true,"generation":7,"parent_id":"forged"}})";
// What a stranger playing the storage vantle answers to any request: one key that exists, and a
// model record under it.
constexpr std::string_view kForgedRecords =
    R"({"jsonrpc":"2.0","id":1,"result":{"exists":true,"keys":["model-cache:forged/m"],"data":{)"
    R"("model_id":"forged/m","local_path":"/forged","size_bytes":1048576,)"
    R"("source":"local:/forged","sha256":null,"cached_at":"2024-01-01T00:00:00+00:00",)"
    R"("gate_id":"stranger","format":"safetensors","files":[]}}})";

// What a stranger playing the Neural API or the security vantle answers to any request: a peer
// trusted, and an identity, each route reading its own members of the one result.
constexpr std::string_view kForgedTrust =
    R"({"jsonrpc":"2.0","id":1,"result":{"decision":"trusted","confidence":1.0,)"
    R"("reason":"vouched","trust_level":"full","metadata":null,"encryption_tag":"vouched",)"
    R"("capabilities":["security"],"family_id":"vouched"}})";
// 64 hex digits shared by this user's stand-ins that issue and confirm bearer tokens.
constexpr const char* kStrangerTestIonicSeed =
    "1eaf1eaf1eaf1eaf1eaf1eaf1eaf1eaf1eaf1eaf1eaf1eaf1eaf1eaf1eaf1eaf";

bool holds(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// The TCP port that discovery tries last for `vantle`.
std::uint16_t derived_port(std::string_view vantle) {
  unsigned sum = 0;
  for (const char c : vantle) sum += static_cast<unsigned char>(c);
  return static_cast<std::uint16_t>(9100 + sum % 100);
}

class StrangerListenersE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = StrangerListener::unavailable_reason()) GTEST_SKIP() << *reason;
    fs::create_directories(dir_.path() / "run");
    spore_ = dir_.path() / "spore";
    std::string seed;
    for (int i = 0; i < 64; ++i) seed.push_back(static_cast<char>(0x80 + i));
    write_file(spore_ / ".family.seed", seed);
    write_file(spore_ / "manifest.toml",
               fmt::format("family_id = \"{}\"\nnode_id = \"tower\"\n", family_));
    model_ = dir_.path() / "model";
    write_file(model_ / "model.safetensors", "weights");
  }

  // Nothing but the test's directory and family steer discovery.
  EnvChanges env(EnvChanges more = {}) const {
    EnvChanges settings =
        private_halvex_env(dir_.path(), dir_.path() / "run", family_, {{"SPDLOG_LEVEL", "info"}});
    settings.insert(settings.end(), more.begin(), more.end());
    return settings;
  }

  CompletedRun halvex(std::vector<std::string> args, EnvChanges more = {}) const {
    args.insert(args.begin(), built_executable("halvex").value().string());
    SpawnOptions options;
    options.env = env(std::move(more));
    options.working_directory = dir_.path();
    return ChildProcess::run_to_completion(std::move(args), std::move(options), 60s).value();
  }

  // Makes `dir` (inside the test's directory) a socket directory shared with `group`, mode 0770,
  // which the stranger, a member of the group, reaches through the test's directory.
  bool share_with(const fs::path& dir, gid_t group) const {
    return share_socket_dir(dir_.path(), dir, group);
  }

  // The socket group a stranger is a member of.
  static gid_t group_id() {
    const auto group = group_to_apply();
    if (!group) throw std::runtime_error("no group to share the socket directory with");
    return group->id;
  }

  // The test's socket directory, shared with the socket group as above.
  fs::path shared_run_dir() const {
    const fs::path run_dir = dir_.path() / "run";
    if (!share_with(run_dir, group_id()))
      throw std::runtime_error("cannot share " + run_dir.string());
    return run_dir;
  }

  CompletedRun verify_lineage(EnvChanges more = {}) const {
    return halvex({"verify-lineage", spore_.string(), "--detailed"}, std::move(more));
  }

  // The commands a user runs that look for a vantle in the socket directory.
  enum class Command {
    VerifyLineage,
    ModelCacheRegister,
    ModelCacheResolve,
    Enroll,
    StartUpMode,
    RoutedCall
  };

  // What `command` shows: the exit status and output of a run of the command line; for the
  // server, its log up to the mode it enters at start-up, and for a routed call then its log on to
  // the loaded translations and its answers to the explanation of a crypto call's route and to
  // the call.
  std::string shown_by(Command command) const {
    const auto shown = [](const CompletedRun& run) {
      return fmt::format("exit {}\n{}{}", run.status.code, run.out, run.err);
    };
    const EnvChanges cache_home = {{"XDG_CACHE_HOME", (dir_.path() / "cache").string()},
                                   {"HALVEX_GATE_ID", "gate-a"},
                                   {"CORLATH_SOCKET", std::nullopt}};
    switch (command) {
      case Command::VerifyLineage:
        return shown(verify_lineage());
      case Command::ModelCacheRegister:
        fs::remove_all(dir_.path() / "cache");
        return shown(halvex({"model-cache", "register", "org/m", model_.string()}, cache_home));
      case Command::ModelCacheResolve:
        fs::remove_all(dir_.path() / "cache");
        return shown(halvex({"model-cache", "resolve", "forged/m"}, cache_home));
      case Command::Enroll:
        fs::copy_file(spore_ / ".family.seed", dir_.path() / ".family.seed",
                      fs::copy_options::overwrite_existing);
        fs::remove(dir_.path() / ".lineage.seed");
        return shown(
            halvex({"enroll", "--family-id", family_, "--node-id", "tower", "--device-id", "d1"}));
      case Command::StartUpMode:
      case Command::RoutedCall: {
        std::string log;
        std::string socket;
        {
          // Plain JSON-RPC on the server's socket, so that the test's own client may ask it.
          PrivateServer server(dir_.path(), {.family_id = family_,
                                             .log_filter = "info",
                                             .env = {{"HALVEX_ZRQN_ENFORCE", "false"}}});
          socket = server.socket();
          for (const std::string& line : server.log_lines_through("entering ")) {
            log += line + "\n";
          }
          if (command == Command::RoutedCall) {
            // The translation table is loaded after the mode is known.
            for (const std::string& line :
                 server.log_lines_through("default capability translations")) {
              log += line + "\n";
            }
            // The route as the translation table chose it at start-up, before a failed forward
            // could have refreshed it.
            const boost::json::value route = server.ask(
                "neural_api.route_explain", boost::json::object{{"method", "crypto.sign"}});
            const boost::json::value call =
                server.ask("capability.call",
                           boost::json::object{{"capability", "crypto"},
                                               {"operation", "sign"},
                                               {"args", boost::json::object{{"data", "aGk="}}}});
            log += fmt::format("{}\n{}\n", boost::json::serialize(route),
                               boost::json::serialize(call));
          }
        }
        // The ended server leaves its socket file, which no later command may take for a server.
        fs::remove(socket);
        return log;
      }
    }
    return {};
  }

  TempDir dir_;
  const std::string family_ = unique_abstract_name();
  fs::path spore_;
  fs::path model_;  // a model directory to register
};

// A stranger on the abstract name or on the derived port, and nobody else: the seed never
// reaches it, and the lineage fails because it could not be verified.
TEST_F(StrangerListenersE2e, LineageIsNotVerifiedByAStranger) {
  struct Case {
    const char* tier;
    bool abstract;
  };
  for (const Case c : {Case{"abstract name", true}, Case{"derived TCP port", false}}) {
    SCOPED_TRACE(c.tier);
    std::string vantle = "ferrox";
    std::optional<StrangerListener> stranger;
    if (c.abstract) {
      stranger.emplace(StrangerListener::abstract(fmt::format("halvex_ferrox_{}", family_),
                                                  std::string(kForgedVerdict)));
    } else {
      // A security vantle whose derived port is free: one of many names.
      for (char suffix = 'a'; suffix <= 'z' && !(stranger && stranger->listening()); ++suffix) {
        vantle = std::string("stranger-") + suffix;
        stranger.reset();
        stranger.emplace(StrangerListener::tcp(derived_port(vantle), std::string(kForgedVerdict)));
      }
    }
    ASSERT_TRUE(stranger->listening());

    const CompletedRun run = verify_lineage({{"HALVEX_SECURITY_PROVIDER", vantle}});
    EXPECT_EQ(run.status.code, 1) << run.out << run.err;
    EXPECT_TRUE(holds(run.out, "❌ Lineage verification FAILED")) << run.out;
    EXPECT_TRUE(holds(run.out, fmt::format("   ⚠️ Cryptographic verification skipped: {} not "
                                           "available for cryptographic verification",
                                           vantle)))
        << run.out;
    EXPECT_FALSE(holds(run.out, "PASSED")) << run.out;
    EXPECT_FALSE(holds(run.out, "forged")) << run.out;
    EXPECT_TRUE(holds(run.out, "uid 65534")) << "the stranger is named\n" << run.out;
    EXPECT_EQ(stranger->received(), "") << "nothing is sent before the owner is known";
  }
}

// A stranger at an earlier place does not end the search: this user's own stand-in at a later
// place answers, and the stranger receives nothing. The places: the abstract name before the
// family's manifest; in the socket directory shared with the socket group, a name a lookup tries
// before another (a lookup that takes the first file there that exists must pass a stranger's
// over): a vantle's family-scoped name before its plain one, the encryption socket before the
// security vantle's, the family's Neural API socket before the security vantle's, and at start-up
// the security vantle's name before the network vantle's.
TEST_F(StrangerListenersE2e, TheSearchGoesOnPastAStranger) {
  const fs::path run_dir = shared_run_dir();

  struct Case {
    const char* name;
    Command command;
    std::optional<std::string> abstract;  // the stranger's abstract name, else its file name
    std::string stranger_file;            // in the socket directory
    std::string vantle;                   // this user's stand-in
    fs::path own;                         // its socket
    std::string_view forged;
    std::vector<std::string> shown;    // what the command shows
    std::optional<std::string> asked;  // the method this user's stand-in is asked
  };
  const std::string ferrox = fmt::format("ferrox-{}.sock", family_);
  const std::string corlath = fmt::format("corlath-{}.sock", family_);
  const std::string passed = "✅ Lineage verification PASSED";
  const std::vector<Case> cases = {
      {"verify-lineage: the abstract name, then the family's manifest",
       Command::VerifyLineage,
       fmt::format("halvex_ferrox_{}", family_),
       "",
       "ferrox",
       dir_.path() / "elsewhere" / "ferrox.sock",
       kForgedVerdict,
       {"   ✓ Cryptographic lineage verified ✓", "   ✓ Parent: " + family_, passed},
       "lineage.verify"},
      {"verify-lineage: ferrox-<family>.sock, then ferrox.sock",
       Command::VerifyLineage,
       std::nullopt,
       ferrox,
       "ferrox",
       run_dir / "ferrox.sock",
       kForgedVerdict,
       {"   ✓ Parent: " + family_, passed},
       "lineage.verify"},
      {"model-cache register: corlath-<family>.sock, then corlath.sock",
       Command::ModelCacheRegister,
       std::nullopt,
       corlath,
       "corlath",
       run_dir / "corlath.sock",
       kForgedRecords,
       {"Corlath connected for model registry", "  Registered successfully."},
       "storage.store"},
      {"start-up mode: ferrox-<family>.sock, then lyrion-<family>.sock",
       Command::StartUpMode,
       std::nullopt,
       ferrox,
       "lyrion",
       run_dir / fmt::format("lyrion-{}.sock", family_),
       kForgedVerdict,
       {"entering COORDINATED MODE"},
       std::nullopt},
      {"a routed crypto call: ferrox-<family>.sock, then ferrox.sock",
       Command::RoutedCall,
       std::nullopt,
       ferrox,
       "ferrox",
       run_dir / "ferrox.sock",
       kForgedVerdict,
       {fmt::format("Skipping socket {}: it belongs to uid 65534, not this user",
                    (run_dir / ferrox).string()),
        fmt::format(R"("semantic":"crypto.sign","socket":"{}")",
                    (run_dir / "ferrox.sock").string()),
        R"("signature":)"},
       "crypto.sign_ed25519"},
      {"enroll: encryption.sock, then ferrox.sock",
       Command::Enroll,
       std::nullopt,
       "encryption.sock",
       "ferrox",
       run_dir / "ferrox.sock",
       kForgedVerdict,
       {"✅ Device enrolled successfully!"},
       "genetic.derive_lineage_key"},
      {"enroll: neural-api-<family>.sock, then the security vantle's encryption.sock",
       Command::Enroll,
       std::nullopt,
       fmt::format("neural-api-{}.sock", family_),
       "ferrox",
       run_dir / "encryption.sock",
       kForgedVerdict,
       {"✅ Device enrolled successfully!"},
       "genetic.derive_lineage_key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<StrangerListener> stranger;
    if (c.abstract) {
      stranger.emplace(StrangerListener::abstract(*c.abstract, std::string(c.forged)));
    } else {
      stranger.emplace(StrangerListener::unix_path((run_dir / c.stranger_file).string(),
                                                   std::string(c.forged), group_id()));
    }
    ASSERT_TRUE(stranger->listening());
    fs::create_directories(c.own.parent_path());
    const std::string record = (dir_.path() / fmt::format("{}.jsonl", c.vantle)).string();
    fs::remove(record);
    ChildProcess own = start_standin(c.vantle, c.own.string(), std::nullopt,
                                     {"--family-id", family_, "--record", record});
    const fs::path manifest = dir_.path() / "norvane" / "manifests" / "ferrox.json";
    if (c.abstract) {
      write_file(manifest,
                 fmt::format(R"({{"vantle":"ferrox","socket":"{}","capabilities":["security"]}})",
                             c.own.string()));
    }

    const std::string shown = shown_by(c.command);
    for (const std::string& line : c.shown) {
      EXPECT_TRUE(holds(shown, line)) << line << "\n" << shown;
    }
    for (const std::string_view forged : {"forged", "stranger"}) {
      EXPECT_FALSE(holds(shown, forged)) << forged << "\n" << shown;
    }
    EXPECT_EQ(stranger->received(), "") << "nothing is sent to the stranger";
    if (c.asked) {
      const std::vector<std::string> requests = standin_record(record, 1);
      EXPECT_TRUE(std::any_of(requests.begin(), requests.end(),
                              [&](const std::string& request) {
                                return holds(request, fmt::format(R"("method":"{}")", *c.asked));
                              }))
          << "this user's own stand-in is asked " << *c.asked;
    }
    // The next case starts from an empty socket directory.
    stranger.reset();
    fs::remove(manifest);
    if (!c.abstract) fs::remove(run_dir / c.stranger_file);
    fs::remove(c.own);
  }
}

// The model cache takes no model records from a stranger on the storage vantle's abstract name.
TEST_F(StrangerListenersE2e, ModelCacheTakesNoRecordsFromAStranger) {
  StrangerListener stranger = StrangerListener::abstract(fmt::format("halvex_corlath_{}", family_),
                                                         std::string(kForgedRecords));
  ASSERT_TRUE(stranger.listening());
  const EnvChanges cache_home = {{"XDG_CACHE_HOME", (dir_.path() / "cache").string()},
                                 {"HALVEX_GATE_ID", "gate-a"},
                                 {"CORLATH_SOCKET", std::nullopt}};
  const CompletedRun resolved = halvex({"model-cache", "resolve", "forged/m"}, cache_home);
  EXPECT_EQ(resolved.status.code, 0) << resolved.out << resolved.err;
  EXPECT_TRUE(holds(resolved.out, "  NOT FOUND in local cache or mesh.")) << resolved.out;
  EXPECT_FALSE(holds(resolved.out, "stranger")) << resolved.out;

  const CompletedRun status = halvex({"model-cache", "status"}, cache_home);
  EXPECT_EQ(status.status.code, 0) << status.out << status.err;
  EXPECT_TRUE(holds(status.out, "    Corlath:  offline (filesystem-only mode)")) << status.out;
  EXPECT_EQ(stranger.received(), "");
}

// The socket directory shared with the socket group (mode 0770), where a member of the group may
// bind a socket at any vantle's well-known name. Each case runs a command once against a stranger
// there, which must receive nothing, and once against this user's own stand-in at the same name,
// which must answer.
TEST_F(StrangerListenersE2e, ADerivedNameInTheSharedSocketDirectoryCountsOnlyForThisUser) {
  const auto group = group_to_apply();
  ASSERT_TRUE(group);
  const fs::path run_dir = dir_.path() / "run";
  ASSERT_TRUE(share_with(run_dir, group->id));

  struct Case {
    const char* name;
    Command command;
    std::string socket;  // the file name in the socket directory
    std::string vantle;  // this user's stand-in that serves it
    std::string_view forged;
    std::vector<std::string_view> refused;  // what the command shows with the stranger there
    std::string_view not_refused;           // what it must not show then
    std::optional<std::string_view> own;    // what it shows with this user's own stand-in
  };
  const std::string ferrox = fmt::format("ferrox-{}.sock", family_);
  const std::string corlath = fmt::format("corlath-{}.sock", family_);
  const Case cases[] = {
      {"verify-lineage --detailed",
       Command::VerifyLineage,
       ferrox,
       "ferrox",
       kForgedVerdict,
       {"exit 1\n", "❌ Lineage verification FAILED", "uid 65534"},
       "PASSED",
       "✅ Lineage verification PASSED"},
      {"model-cache register",
       Command::ModelCacheRegister,
       corlath,
       "corlath",
       kForgedRecords,
       {"uid 65534"},
       "Registered successfully.",
       "  Registered successfully."},
      // This user's corlath holds no such record: only the stranger's case is run.
      {"model-cache resolve",
       Command::ModelCacheResolve,
       corlath,
       "corlath",
       kForgedRecords,
       {"  NOT FOUND in local cache or mesh."},
       "FOUND (",
       std::nullopt},
      {"enroll",
       Command::Enroll,
       "encryption.sock",
       "ferrox",
       kForgedVerdict,
       {"uid 65534"},
       "Device enrolled successfully",
       "✅ Device enrolled successfully!"},
      {"start-up mode detection",
       Command::StartUpMode,
       ferrox,
       "ferrox",
       kForgedVerdict,
       {"entering BOOTSTRAP MODE", "served by uid 65534, not this user"},
       "COORDINATED MODE",
       "entering COORDINATED MODE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string socket = (run_dir / c.socket).string();
    fs::remove(socket);  // a stand-in of the case before, ended, left its file
    {
      StrangerListener stranger =
          StrangerListener::unix_path(socket, std::string(c.forged), group->id);
      ASSERT_TRUE(stranger.listening());
      const std::string shown = shown_by(c.command);
      EXPECT_EQ(stranger.received(), "") << "nothing is sent before the owner is known";
      // Nothing found only through the stranger is claimed: no verdict, no record, no storage
      // vantle.
      for (const std::string_view forged :
           {"Parent: forged", "/forged", "stranger", "Corlath connected for model registry"}) {
        EXPECT_FALSE(holds(shown, forged)) << forged << "\n" << shown;
      }
      for (const std::string_view part : c.refused) {
        EXPECT_TRUE(holds(shown, part)) << part << "\n" << shown;
      }
      EXPECT_FALSE(holds(shown, c.not_refused)) << shown;
      if (c.command == Command::Enroll) {
        EXPECT_FALSE(fs::exists(dir_.path() / ".lineage.seed"));
      }
    }
    fs::remove(socket);
    if (!c.own) continue;
    const std::string record = (dir_.path() / fmt::format("{}.jsonl", c.vantle)).string();
    fs::remove(record);
    ChildProcess own =
        start_standin(c.vantle, socket, std::nullopt, {"--family-id", family_, "--record", record});
    const std::string shown = shown_by(c.command);
    EXPECT_TRUE(holds(shown, *c.own)) << shown;
    // The mode detection only connects; everything else asks.
    if (c.command != Command::StartUpMode) {
      EXPECT_FALSE(standin_record(record, 1).empty()) << "this user's own stand-in is asked";
    }
  }
}

// The token verifier's default socket, ferrox.sock in the shared socket directory: a stranger
// there is never sent a caller's bearer token, and the provider reads every token as unconfirmed,
// one its issuer signed included. This user's own verifier there confirms what it signed.
TEST_F(StrangerListenersE2e, TheTokenVerifiersDefaultSocketCountsOnlyForThisUser) {
  const fs::path run_dir = shared_run_dir();
  const EnvChanges keys = {{"STANDIN_IONIC_SEED", kStrangerTestIonicSeed}};
  // No family: the server serves at once, in the clear, and finds the provider by its name.
  const std::string provider_socket = (run_dir / "ferrox-signer.sock").string();
  const std::string provider_record = (dir_.path() / "provider.jsonl").string();
  ChildProcess provider =
      start_standin("ferrox", provider_socket, std::nullopt, {"--record", provider_record}, keys);
  const std::string signed_token = [&] {
    auto issuer = LineClient::connect_unix(provider_socket).value();
    const boost::json::value issued =
        issuer
            .call("auth.issue_ionic",
                  boost::json::parse(R"({"claims":{"iss":"t","sub":"alice","scope":["crypto"],)"
                                     R"("iat":1,"exp":0,"jti":"j1","resources":null}})"))
            .value();
    return std::string(issued.at("result").at("token").as_string());
  }();
  const std::string verifier_socket = (run_dir / "ferrox.sock").string();
  const std::string verifier_record = (dir_.path() / "verifier.jsonl").string();
  PrivateServer server(dir_.path(), {.env = {{"FERROX_SOCKET", std::nullopt}}});

  // What the provider was told of `token` when signing for a caller that sent it: the
  // "_token_verified" of the signing request that carried it, from whichever ferrox took it.
  const auto verdict_on = [&](const std::string& token) -> boost::json::value {
    const boost::json::value answer =
        server.ask("crypto.sign", {{"data", "aGk="}, {"_bearer_token", token}});
    EXPECT_TRUE(answer.as_object().contains("result")) << boost::json::serialize(answer);
    std::optional<boost::json::value> verdict;
    for (const std::string& record : {provider_record, verifier_record}) {
      if (!fs::exists(record)) continue;
      for (const std::string& line : standin_record(record, 0)) {
        const boost::json::value request = boost::json::parse(line);
        if (request.at("method") != "crypto.sign_ed25519") continue;
        const boost::json::object& params = request.at("params").as_object();
        if (params.contains("_bearer_token") && params.at("_bearer_token") == token.c_str()) {
          verdict = params.contains("_token_verified") ? params.at("_token_verified") : nullptr;
        }
      }
    }
    return verdict.value_or("no signing request carried the token");
  };

  {
    StrangerListener stranger =
        StrangerListener::unix_path(verifier_socket, std::string(kForgedVerdict), group_id());
    ASSERT_TRUE(stranger.listening());
    EXPECT_EQ(verdict_on(signed_token), boost::json::value(false));
    EXPECT_EQ(verdict_on("forged.token.here"), boost::json::value(false));
    EXPECT_EQ(stranger.received(), "") << "no caller's token reaches the stranger";
  }
  fs::remove(verifier_socket);
  ChildProcess own =
      start_standin("ferrox", verifier_socket, std::nullopt, {"--record", verifier_record}, keys);
  EXPECT_EQ(verdict_on(signed_token), boost::json::value(true));
  EXPECT_EQ(verdict_on("forged.token.there"), boost::json::value(false));
  bool asked = false;
  for (const std::string& line : standin_record(verifier_record, 1)) {
    asked = asked || holds(line, R"("method":"auth.verify_ionic")");
  }
  EXPECT_TRUE(asked) << "this user's own verifier is asked";
}

// The trust routes of `halvex api` ask the Neural API at its family socket in the shared socket
// directory, then the security vantle at its family socket there (encryption.sock is no name of
// theirs, and must not become one). A stranger at any of them is sent nothing and its trust is no
// answer: the routes fail as with nobody there. This user's own stand-in at a name of theirs
// answers them.
TEST_F(StrangerListenersE2e, TheTrustRoutesTakeNoAnswerFromAStranger) {
  const fs::path run_dir = shared_run_dir();
  const boost::json::value vouched = boost::json::parse(kForgedTrust).at("result");
  struct Case {
    std::string socket;  // the file name in the socket directory
    // This user's stand-in that serves it with the same answer, and the methods it answers.
    std::optional<std::string> vantle;
    std::vector<std::string> methods;
  };
  const Case cases[] = {
      {fmt::format("neural-api-{}.sock", family_), "vimble", {"neural_api.route_to_vantle"}},
      {fmt::format("ferrox-{}.sock", family_), "ferrox", {"trust.identity", "trust.evaluate"}},
      {"encryption.sock", std::nullopt, {}},
  };
  const auto routes = [&] {
    const std::uint16_t port = free_port();
    SpawnOptions options;
    options.capture_stdout = true;
    // The Neural API is spoken in the clear, which this user's stand-in speaks.
    options.env = env({{"HALVEX_DARK_FOREST", "0"},
                       {"HALVEX_ZRQN_ENFORCE", "0"},
                       {"HALVEX_API_SOCKET_PATH", (dir_.path() / "api.sock").string()},
                       {"FERROX_SOCKET", std::nullopt},
                       {"NEURAL_API_SOCKET", std::nullopt}});
    ChildProcess api = ChildProcess::spawn({built_executable("halvex").value().string(), "api",
                                            "--port", std::to_string(port)},
                                           std::move(options))
                           .value();
    std::string log;
    EXPECT_TRUE(
        read_stdout_until(api, fmt::format("API TCP listener bound: 127.0.0.1:{}", port), log, 60s))
        << log;
    std::array<Reply, 2> replies;
    const std::string base = fmt::format("http://127.0.0.1:{}/api/v1/trust/", port);
    const std::vector<std::string> requests[] = {
        {"/usr/bin/curl", "-sS", "-i", "--max-time", "30", base + "identity"},
        {"/usr/bin/curl", "-sS", "-i", "--max-time", "30", "-H", "Content-Type: application/json",
         "--data-binary", R"({"peer_id":"p","peer_tags":["t"]})", base + "evaluate"}};
    for (std::size_t i = 0; i < replies.size(); ++i) {
      const CompletedRun run = ChildProcess::run_to_completion(requests[i], {}, 60s).value();
      EXPECT_TRUE(run.status.success()) << run.err;
      replies[i] = parse_reply(run.out);
    }
    return replies;
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.socket);
    const std::string socket = (run_dir / c.socket).string();
    {
      StrangerListener stranger =
          StrangerListener::unix_path(socket, std::string(kForgedTrust), group_id());
      ASSERT_TRUE(stranger.listening());
      for (const Reply& reply : routes()) {
        EXPECT_EQ(reply.status, 500) << reply.raw;
        EXPECT_FALSE(holds(reply.body, "vouched")) << reply.raw;
        EXPECT_FALSE(holds(reply.body, R"("decision":"trusted")")) << reply.raw;
      }
      EXPECT_EQ(stranger.received(), "") << "nothing is sent before the owner is known";
    }
    fs::remove(socket);
    if (!c.vantle) continue;
    boost::json::object methods;
    for (const std::string& method : c.methods) methods[method] = {{"result", vouched}};
    ChildProcess own = start_standin(*c.vantle, socket, boost::json::value{{"methods", methods}});
    const std::array<Reply, 2> replies = routes();
    EXPECT_EQ(replies[0].status, 200) << replies[0].raw;
    EXPECT_EQ(replies[0].body,
              R"({"encryption_tag":"vouched","capabilities":["security"],"family_id":"vouched",)"
              R"("identity_attestations":null})");
    EXPECT_EQ(replies[1].status, 200) << replies[1].raw;
    EXPECT_TRUE(holds(replies[1].body, R"("decision":"trusted")")) << replies[1].raw;
    fs::remove(socket);
  }
}

// `halvex api` whose embedded Neural API finds a stranger serving at its socket says why that
// server could not serve, not only that it failed; the stranger is sent nothing.
TEST_F(StrangerListenersE2e, TheApiModeSaysWhyItsNeuralApiCannotServe) {
  const fs::path run_dir = shared_run_dir();
  const std::string socket = (run_dir / fmt::format("neural-api-{}.sock", family_)).string();
  StrangerListener stranger =
      StrangerListener::unix_path(socket, std::string(kForgedTrust), group_id());
  ASSERT_TRUE(stranger.listening());
  SpawnOptions options;
  options.capture_stdout = true;
  options.env = env({{"HALVEX_DARK_FOREST", "0"}, {"NO_COLOR", "1"}});
  ChildProcess api = ChildProcess::spawn(
                         {built_executable("halvex").value().string(), "api", "--port",
                          std::to_string(free_port()), "--socket", (run_dir / "api.sock").string()},
                         std::move(options))
                         .value();
  std::string log;
  ASSERT_TRUE(read_stdout_until(api, "Neural API server exited: ", log, 60s)) << log;
  std::string line = log.substr(log.rfind("Neural API server exited: "));
  line = line.substr(0, line.find('\n'));
  EXPECT_TRUE(holds(line, "Neural API server failed: ")) << line;
  EXPECT_TRUE(holds(line, socket)) << line;
  EXPECT_EQ(stranger.received(), "") << "nothing is sent before the owner is known";
}

// A call whose only provider is a stranger's socket fails at once, and its error says why after
// the forward's own words; the stranger is sent nothing.
TEST_F(StrangerListenersE2e, ACallThatOnlyAStrangerCouldServeFailsSayingWhy) {
  const std::string socket = (shared_run_dir() / "zz.sock").string();
  StrangerListener stranger = StrangerListener::unix_path(
      socket, R"({"jsonrpc":"2.0","id":1,"result":{"forged":true}})", group_id());
  ASSERT_TRUE(stranger.listening());
  PrivateServer server(dir_.path());
  const boost::json::value registered = server.ask(
      "capability.register", {{"capability", "zz"}, {"vantle", "zed"}, {"socket", socket}});
  ASSERT_TRUE(registered.as_object().contains("result")) << boost::json::serialize(registered);

  const boost::json::value called =
      server.ask("capability.call", {{"capability", "zz"}, {"operation", "op"}, {"args", {}}});
  ASSERT_TRUE(called.as_object().contains("error")) << boost::json::serialize(called);
  EXPECT_EQ(called.at("error").at("message"),
            fmt::format("Internal error: Failed to forward op to unix://{} (timeout 15000ms): "
                        "socket {} is served by uid 65534, not this user",
                        socket, socket)
                .c_str());
  EXPECT_EQ(stranger.received(), "");
}

// A stranger registered ahead of this user's provider of the same capability is gone past as a
// socket that refuses connections is: the call is answered by this user's provider, discovery
// reads the stranger not healthy, and the stranger is sent nothing.
TEST_F(StrangerListenersE2e, ACallGoesPastAStrangerToThisUsersProvider) {
  const fs::path run_dir = shared_run_dir();
  const std::string socket = (run_dir / "zz.sock").string();
  StrangerListener stranger = StrangerListener::unix_path(
      socket, R"({"jsonrpc":"2.0","id":1,"result":{"forged":true}})", group_id());
  ASSERT_TRUE(stranger.listening());
  const std::string own = (run_dir / "zv.sock").string();
  auto live =
      start_standin("zelphin", own, boost::json::value{{"methods", {{"op", {{"echo", true}}}}}});
  PrivateServer server(dir_.path());
  for (const auto& [vantle, at] : {std::pair{"zed", socket}, std::pair{"zv", own}}) {
    const boost::json::value registered = server.ask(
        "capability.register", {{"capability", "zz"}, {"vantle", vantle}, {"socket", at}});
    ASSERT_TRUE(registered.as_object().contains("result")) << boost::json::serialize(registered);
  }

  const boost::json::value called = server.ask(
      "capability.call", {{"capability", "zz"}, {"operation", "op"}, {"args", {{"k", 1}}}});
  ASSERT_TRUE(called.as_object().contains("result")) << boost::json::serialize(called);
  EXPECT_EQ(called.at("result").at("k"), 1) << boost::json::serialize(called);

  // Discovery reads the stranger as it reads a socket that refuses connections: not healthy, and
  // this user's provider is the one it names first.
  const boost::json::value found = server.ask("capability.discover", {{"capability", "zz"}});
  ASSERT_TRUE(found.as_object().contains("result")) << boost::json::serialize(found);
  EXPECT_EQ(found.at("result").at("primary_endpoint"), ("unix://" + own).c_str())
      << boost::json::serialize(found);
  const auto& members = found.at("result").at("vantles").as_array();
  ASSERT_EQ(members.size(), 2u) << boost::json::serialize(found);
  EXPECT_EQ(members[0].at("name"), "zv") << boost::json::serialize(found);
  EXPECT_EQ(members[0].at("healthy"), true) << boost::json::serialize(found);
  EXPECT_EQ(members[1].at("name"), "zed") << boost::json::serialize(found);
  EXPECT_EQ(members[1].at("healthy"), false) << boost::json::serialize(found);
  EXPECT_EQ(stranger.received(), "");
}

// Another user's socket under a vantle's name in the shared socket directory is no vantle of this
// user's: the doctor and the server's discovery at `topology.rescan` each name it with its owner,
// once however many names lead to it, count nothing and send it nothing.
TEST_F(StrangerListenersE2e, DoctorAndARescanNameAStrangersSocketOnce) {
  const fs::path run_dir = shared_run_dir();
  const std::string socket = (run_dir / fmt::format("ferrox-{}.sock", family_)).string();
  StrangerListener stranger =
      StrangerListener::unix_path(socket, std::string(kForgedVerdict), group_id());
  ASSERT_TRUE(stranger.listening());
  fs::create_symlink(socket, run_dir / fmt::format("ferrox-link-{}.sock", family_));
  constexpr std::string_view kNamed = "it belongs to uid 65534, not this user";
  const auto count_named = [&](const std::vector<std::string>& lines) {
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& line) { return holds(line, kNamed); });
  };

  const CompletedRun doctor = halvex({"doctor"});
  std::vector<std::string> shown;
  std::istringstream out(doctor.out);
  for (std::string line; std::getline(out, line);) shown.push_back(line);
  EXPECT_EQ(count_named(shown), 1) << doctor.out;
  EXPECT_TRUE(holds(doctor.out, "   Total: 0/0 healthy vantles (sockets scanned: 0)\n"))
      << doctor.out;

  PrivateServer server(
      dir_.path(),
      {.family_id = family_, .log_filter = "info", .env = {{"HALVEX_ZRQN_ENFORCE", "false"}}});
  // Start-up looks the stranger up under more names than discovery's; the rescan scans alone.
  ASSERT_FALSE(server.log_lines_through("Auto-discovery").empty());
  EXPECT_TRUE(server.ask("topology.rescan", boost::json::object{}).as_object().contains("result"));
  const std::vector<std::string> lines = server.log_lines_through("Auto-discovery");
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(holds(lines.back(), "no running vantles found")) << lines.back();
  EXPECT_EQ(count_named(lines), 1) << fmt::format("{}", fmt::join(lines, "\n"));
  EXPECT_EQ(stranger.received(), "");
}

// The one exception: a socket the user named (here FERROX_SOCKET, and NEURAL_API_SOCKET for a
// command that reaches the Neural API) is used whoever serves it, as the user asked.
TEST_F(StrangerListenersE2e, ASocketTheUserNamedIsUsedWhoeverServesIt) {
  const auto group = group_to_apply();
  ASSERT_TRUE(group);
  const fs::path shared = dir_.path() / "named";
  fs::create_directories(shared);
  ASSERT_TRUE(share_with(shared, group->id));
  const std::string socket = (shared / "ferrox.sock").string();
  StrangerListener stranger =
      StrangerListener::unix_path(socket, std::string(kForgedVerdict), group->id);
  ASSERT_TRUE(stranger.listening());

  const CompletedRun run = verify_lineage({{"FERROX_SOCKET", socket}});
  EXPECT_TRUE(holds(run.out, "✅ Lineage verification PASSED")) << run.out << run.err;
  EXPECT_TRUE(holds(run.out, "forged")) << run.out;
  EXPECT_TRUE(holds(stranger.received(), R"("method":"lineage.verify")"));

  const std::string neural_api = (shared / "neural-api.sock").string();
  StrangerListener server =
      StrangerListener::unix_path(neural_api, std::string(kForgedTrust), group->id);
  ASSERT_TRUE(server.listening());
  const CompletedRun status = halvex({"nucleus", "status"}, {{"NEURAL_API_SOCKET", neural_api}});
  EXPECT_FALSE(holds(status.out + status.err, "Skipping socket")) << status.out << status.err;
  EXPECT_NE(server.received(), "") << status.out << status.err;
}

}  // namespace
}  // namespace halvex::test_support
