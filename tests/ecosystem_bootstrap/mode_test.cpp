// Operating mode detection: the HALVEX_MODE keywords, and the probes of the security and
// network providers' sockets that decide when no keyword does.

#include "ecosystem_bootstrap/mode.hpp"

#include "support/env_scope.hpp"
#include "support/io_run.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_listeners.hpp"

#include <boost/asio/io_context.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

namespace halvex::ecosystem_bootstrap {
namespace {

namespace asio = boost::asio;
using spdlog::level::debug;
using spdlog::level::info;
using spdlog::level::warn;

// These tests run the detection against sockets in a temporary directory and check the log as well
// as the mode, since several routes end in the same mode and only the log tells them apart. A
// known keyword decides at once. Otherwise the security provider's socket is probed, then the
// network provider's if the first did not answer, and with no answer from either the mode is
// Bootstrap. A listener has to be opened before detect() and held in a variable until it returns.
constexpr const char* kModeLog = "halvex_atomic_deploy::mode";

class ModeDetection : public ::testing::Test {
 protected:
  // HALVEX_MODE and the provider settings are cleared so that values from the surrounding shell
  // cannot decide a case; a test sets again what it needs.
  ModeDetection() {
    env_.set("HALVEX_SOCKET_DIR", dir_.path().string());
    for (const char* name : {"HALVEX_MODE", "HALVEX_SECURITY_PROVIDER", "HALVEX_NETWORK_PROVIDER",
                             "HALVEX_STRICT_DISCOVERY"}) {
      env_.unset(name);
    }
  }

  std::string socket(const std::string& vantle) const { return dir_.file(vantle + "-fam.sock"); }
  // The caller has to keep the acceptor, as destroying it closes the listening socket. No accept
  // is issued here: the system completes a connection to a listening socket by itself, which is
  // enough for a probe.
  test_support::UnixAcceptor listen(const std::string& path) {
    auto acceptor = test_support::listen_unix(io_, path);
    EXPECT_TRUE(acceptor.has_value());
    return std::move(*acceptor);
  }
  // The keyword goes in as an argument, not through the environment; nullopt means none was given
  // and leads straight to the probes.
  OperatingMode detect(std::optional<std::string> mode_override = std::nullopt) {
    return test_support::run(io_, detect_operating_mode("fam", std::move(mode_override)));
  }

  test_env::EnvScope env_;
  test_support::TempDir dir_;
  asio::io_context io_;
  test_logs::LogCapture logs_{kModeLog};
};

TEST(OperatingModeText, IsTheEnumeratorsName) {
  EXPECT_EQ(to_string(OperatingMode::Bootstrap), "Bootstrap");
  EXPECT_EQ(fmt::format("{}", OperatingMode::Coordinated), "Coordinated");
}

// Warning and probing are expected separately, because an unset keyword leads to the probes
// without a warning while an unknown one brings both.
struct KeywordCase {
  const char* name;
  std::optional<std::string> mode_override;
  OperatingMode expected;
  std::optional<std::string> line;  // the line the value leads to, if any
  bool warns;
  bool probed;
};

// Test names carry the case; the parameter prints as its name too.
void PrintTo(const KeywordCase& c, std::ostream* os) { *os << c.name; }

class ModeKeywords : public ModeDetection, public ::testing::WithParamInterface<KeywordCase> {};

// Coordinated is also what the probe would find, so for "Join" the mode alone proves nothing; the
// absence of a successful connection shows that the keyword decided.
TEST_P(ModeKeywords, DecideOrFallBackToAutoDetection) {
  const auto& c = GetParam();
  // A live security provider: auto-detection would say Coordinated.
  auto security = listen(socket("ferrox"));

  EXPECT_EQ(detect(c.mode_override), c.expected);

  EXPECT_TRUE(logs_.has(info, "🔍 Detecting halvex operating mode..."));
  if (c.line) {
    EXPECT_TRUE(logs_.contains(*c.line)) << *c.line;
  }
  EXPECT_EQ(logs_.count(warn, "⚠️  Unknown HALVEX_MODE"), c.warns ? 1u : 0u);
  EXPECT_EQ(logs_.count(debug, "Successfully connected to"), c.probed ? 1u : 0u);
}

// Keywords match in any case and are logged as written. With its blank, " boot" is unknown and the
// live provider makes it Coordinated; trimmed, it would have been Bootstrap.
INSTANTIATE_TEST_SUITE_P(
    Values, ModeKeywords,
    ::testing::Values(
        KeywordCase{"UpperCaseBoot", "BOOT", OperatingMode::Bootstrap,
                    "🌱 HALVEX_MODE=BOOT - entering BOOTSTRAP MODE (explicit)", false, false},
        KeywordCase{"MixedCaseJoin", "Join", OperatingMode::Coordinated,
                    "✅ HALVEX_MODE=Join - entering COORDINATED MODE (explicit)", false, false},
        KeywordCase{"LeadingBlankIsNotTrimmed", " boot", OperatingMode::Coordinated,
                    "⚠️  Unknown HALVEX_MODE ' boot', falling back to auto-detect", true, true},
        KeywordCase{"EmptyText", "", OperatingMode::Coordinated,
                    "⚠️  Unknown HALVEX_MODE '', falling back to auto-detect", true, true},
        KeywordCase{"Unset", std::nullopt, OperatingMode::Coordinated, std::nullopt, false, true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// This check reads the variable itself, so the values go through the environment here. A value
// that means Bootstrap, an unknown one and an unset one all give false, as no socket is consulted.
TEST_F(ModeDetection, ExplicitCoordinatedRequestReadsTheKeywordsOnly) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {"COORD", true}, {"join", true}, {"Coordinated", true}, {" join", false},
      {"boot", false}, {"", false},    {std::nullopt, false}};
  for (const auto& [value, expected] : cases) {
    env_.put("HALVEX_MODE", value);
    EXPECT_EQ(explicit_coordinated_mode_requested(), expected) << value.value_or("(unset)");
  }
}

TEST_F(ModeDetection, ALiveSecurityProviderIsEnoughAndTheNetworkProviderIsNotProbed) {
  auto security = listen(socket("ferrox"));

  EXPECT_EQ(detect(), OperatingMode::Coordinated);

  EXPECT_TRUE(logs_.has(debug, "✅ Security provider (ferrox) reachable at " + socket("ferrox")));
  // Nothing exists at the lyrion path, so a probe of it would have logged this line; its absence
  // shows that the search stopped at the first answer.
  EXPECT_FALSE(logs_.has(debug, "Transport endpoint not found: " + socket("lyrion")));
  EXPECT_EQ(logs_.count(debug, "Successfully connected to"), 1u);
  EXPECT_TRUE(logs_.has(info, "✅ Roduv Ozuvuz detected - entering COORDINATED MODE"));
}

TEST_F(ModeDetection, ALiveNetworkProviderAloneMeansCoordinated) {
  auto network = listen(socket("lyrion"));

  EXPECT_EQ(detect(), OperatingMode::Coordinated);

  // The miss on ferrox is logged as well, which shows that the network provider was reached as the
  // second choice.
  EXPECT_TRUE(logs_.has(debug, "Transport endpoint not found: " + socket("ferrox")));
  EXPECT_TRUE(logs_.has(debug, "✅ Network provider (lyrion) reachable at " + socket("lyrion")));
}

TEST_F(ModeDetection, NoProviderMeansBootstrap) {
  EXPECT_EQ(detect(), OperatingMode::Bootstrap);

  // One miss for each of the two providers.
  EXPECT_EQ(logs_.count(debug, "Transport endpoint not found: "), 2u);
  EXPECT_TRUE(logs_.has(debug, fmt::format("❌ Roduv Ozuvuz not found (checked {} and {})",
                                           socket("ferrox"), socket("lyrion"))));
  EXPECT_TRUE(logs_.has(info, "🌱 No Roduv Ozuvuz found - entering BOOTSTRAP MODE"));
}

// The path exists but connecting fails, which gets its own log line, distinct from a missing path,
// and counts as no provider. Nothing is at the lyrion path either, so the result is Bootstrap.
TEST_F(ModeDetection, ASocketLeftByADeadProcessCountsAsUnreachable) {
  test_support::make_dead_socket(socket("ferrox"));

  EXPECT_EQ(detect(), OperatingMode::Bootstrap);

  const std::string prefix = "Endpoint exists but connection failed: " + socket("ferrox") + " - ";
  // Exactly one such line is required first, so the loop below is sure to find a line to check.
  ASSERT_EQ(logs_.count(debug, prefix), 1u);
  for (const auto& line : logs_.lines()) {
    if (line.message.rfind(prefix, 0) == 0) {
      // The error text comes from the system and may differ between platforms, so only its
      // presence is checked, not its wording.
      EXPECT_GT(line.message.size(), prefix.size()) << "the error text follows";
    }
  }
}

// With strict discovery on, neither role is resolved through the taxonomy, and each falls back to
// its fixed name. The sockets probed are the same ferrox and lyrion ones as before, so the live
// lyrion still gives Coordinated.
TEST_F(ModeDetection, StrictDiscoveryFallsBackToTheFixedNames) {
  env_.set("HALVEX_STRICT_DISCOVERY", "1");
  auto network = listen(socket("lyrion"));

  EXPECT_EQ(detect(), OperatingMode::Coordinated);

  EXPECT_TRUE(logs_.has(debug, "security provider: taxonomy miss, using name fallback"));
  EXPECT_TRUE(logs_.has(debug, "network provider: taxonomy miss, using name fallback"));
  EXPECT_TRUE(logs_.has(debug, "Transport endpoint not found: " + socket("ferrox")));
}

// Only warden-fam.sock has a listener, so Coordinated can come only from the name in the variable.
// A name set this way needs no fallback, hence no line about a miss.
TEST_F(ModeDetection, TheSecurityProviderVariableNamesTheSocketProbed) {
  env_.set("HALVEX_SECURITY_PROVIDER", "warden");
  auto security = listen(socket("warden"));

  EXPECT_EQ(detect(), OperatingMode::Coordinated);

  EXPECT_TRUE(logs_.has(debug, "✅ Security provider (warden) reachable at " + socket("warden")));
  EXPECT_FALSE(logs_.contains("taxonomy miss"));
}

}  // namespace
}  // namespace halvex::ecosystem_bootstrap
