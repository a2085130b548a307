/*
 * Pins down how environment variables steer the ZRQN settings: whether a family is configured and
 * enforced, where the security provider's socket is found, which sockets demand the handshake, and
 * what is logged about it. The fixture clears the variables, a test sets its own, and the
 * functions under test are called again after each change, so they have to read the environment
 * afresh every time. Table tests call SetUp again so that one row's variables do not reach the
 * next. Socket lookups run against files in a temporary directory, and the log tests swap in a
 * logger that writes to a string.
 */
#include "core/secure_channel/zrqn_config.hpp"

#include "base/log_targets.hpp"
#include "core/secure_channel/zrqn_constants.hpp"

#include "base/logging.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

namespace halvex::core::secure_channel {
namespace {

namespace fs = std::filesystem;

// Every variable these settings read starts unset; each test sets its own. Tests run in processes
// of their own, so the environment is theirs.
class ZrqnSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto* name :
         {"FAMILY_ID", "HALVEX_FAMILY_ID", "HALVEX_ZRQN_ENFORCE", "HALVEX_INSECURE",
          "HALVEX_SECURITY_SOCKET", "SECURITY_PROVIDER_SOCKET", "FERROX_SOCKET",
          "HALVEX_SECURITY_PROVIDER", "HALVEX_SOCKET_DIR", "XDG_RUNTIME_DIR",
          "FERROX_UDS_REQUIRE_ZRQN", "ZRQN_STRICT_MODE", "HALVEX_STRICT_DISCOVERY"}) {
      ::unsetenv(name);
    }
  }

  // The final 1 makes setenv replace an earlier value. An empty value leaves the variable set but
  // empty, which several tests tell apart from unset.
  static void set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

  // Creates an ordinary one-byte file. That is enough for the lookup, which goes by whether the
  // path exists.
  std::string touch(const std::string& name) {
    const auto path = dir.file(name);
    std::ofstream(path).put('\n');
    return path;
  }

  test_support::TempDir dir;
};

// nullopt leaves the variable unset, while "" sets it to an empty value.
struct ZrqnFamilyCase {
  std::optional<std::string> family_id;
  std::optional<std::string> halvex_family_id;
  std::optional<std::string> enforce;
  bool configured;
  bool enforced;
};

// A set FAMILY_ID decides alone: "" or "default" means no family even when HALVEX_FAMILY_ID is
// fam1. The comparison is exact, so "Default" is a family name. Enforcement follows the family,
// and only the exact values "0" and "false" turn it off; "FALSE", "off" and " 0" leave it on.
// Without a family even "1" does not turn it on.
TEST_F(ZrqnSettings, FamilyIdAndEnforcement) {
  const ZrqnFamilyCase cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, false, false},
      {std::nullopt, std::nullopt, "1", false, false},
      {"default", "fam1", std::nullopt, false, false},
      {"", "fam1", std::nullopt, false, false},
      {std::nullopt, "fam1", std::nullopt, true, true},
      {"Default", std::nullopt, std::nullopt, true, true},
      {"fam1", std::nullopt, "0", true, false},
      {"fam1", std::nullopt, "false", true, false},
      {"fam1", std::nullopt, "FALSE", true, true},
      {"fam1", std::nullopt, "off", true, true},
      {"fam1", std::nullopt, "", true, true},
      {"fam1", std::nullopt, " 0", true, true},
  };
  for (const auto& c : cases) {
    SetUp();
    if (c.family_id) set("FAMILY_ID", *c.family_id);
    if (c.halvex_family_id) set("HALVEX_FAMILY_ID", *c.halvex_family_id);
    if (c.enforce) set("HALVEX_ZRQN_ENFORCE", *c.enforce);
    SCOPED_TRACE(c.family_id.value_or("<unset>") + " / " + c.halvex_family_id.value_or("<unset>") +
                 " / " + c.enforce.value_or("<unset>"));
    EXPECT_EQ(family_id_configured(), c.configured);
    EXPECT_EQ(zrqn_enforced(), c.enforced);
  }
}

// Only the exact values "1" and "true" count as insecure mode, and the guard objects only when a
// family is configured too.
TEST_F(ZrqnSettings, InsecureGuardRefusesOnlyAConfiguredFamilyInInsecureMode) {
  const std::pair<std::string, bool> insecure_values[] = {
      {"1", true}, {"true", true}, {"TRUE", false}, {"yes", false}, {"", false}};
  for (const auto& [value, refused] : insecure_values) {
    SetUp();
    set("FAMILY_ID", "fam1");
    set("HALVEX_INSECURE", value);
    auto guard = check_insecure_guard();
    EXPECT_EQ(!guard, refused) << value;
    if (!guard) {
      // The text names HALVEX_INSECURE=1 for the value "true" as well.
      EXPECT_EQ(guard.error().message(),
                "FAMILY_ID and HALVEX_INSECURE=1 cannot coexist — production mode requires ZRQN "
                "authentication");
    }
  }
  SetUp();
  set("HALVEX_INSECURE", "true");
  EXPECT_TRUE(check_insecure_guard());
}

// An empty HALVEX_SECURITY_PROVIDER counts as set and gives an empty name, not the default.
// HALVEX_STRICT_DISCOVERY has no effect on the name.
TEST_F(ZrqnSettings, SecurityProviderName) {
  EXPECT_EQ(security_provider_name(), "ferrox");
  set("HALVEX_STRICT_DISCOVERY", "1");
  EXPECT_EQ(security_provider_name(), "ferrox");
  set("HALVEX_SECURITY_PROVIDER", "");
  EXPECT_EQ(security_provider_name(), "");
  set("HALVEX_SECURITY_PROVIDER", "warden");
  EXPECT_EQ(security_provider_name(), "warden");
}

// Candidates are added from the lowest rank to the highest and none is removed, so each new result
// shows that the newcomer outranks all earlier ones: ferrox.sock, ferrox-fam1.sock,
// SECURITY_PROVIDER_SOCKET, then HALVEX_SECURITY_SOCKET.
TEST_F(ZrqnSettings, SocketResolutionOrder) {
  set("HALVEX_SOCKET_DIR", dir.path().string());
  set("FAMILY_ID", "fam1");
  EXPECT_EQ(resolve_security_provider_socket(), std::nullopt);

  const auto plain = touch("ferrox.sock");
  EXPECT_EQ(resolve_security_provider_socket(), fs::path(plain));
  const auto scoped = touch("ferrox-fam1.sock");
  EXPECT_EQ(resolve_security_provider_socket(), fs::path(scoped));

  // Variables naming missing paths are skipped; existing ones win in their order.
  set("HALVEX_SECURITY_SOCKET", dir.file("missing.sock"));
  EXPECT_EQ(resolve_security_provider_socket(), fs::path(scoped));
  const auto named = touch("provider.sock");
  set("SECURITY_PROVIDER_SOCKET", named);
  EXPECT_EQ(resolve_security_provider_socket(), fs::path(named));
  const auto first = touch("first.sock");
  set("HALVEX_SECURITY_SOCKET", first);
  EXPECT_EQ(resolve_security_provider_socket(), fs::path(first));
}

TEST_F(ZrqnSettings, SocketDirectoryChoice) {
  // A decoy: under XDG_RUNTIME_DIR only the vellix subdirectory is searched, so this file must not
  // be found. The check after vellix is removed proves it.
  touch("ferrox.sock");
  // HALVEX_SOCKET_DIR is taken as it is, even when missing; XDG_RUNTIME_DIR is then not asked.
  set("XDG_RUNTIME_DIR", dir.path().string());
  fs::create_directory(dir.path() / "vellix");
  std::ofstream((dir.path() / "vellix" / "ferrox.sock").string()).put('\n');
  EXPECT_EQ(resolve_security_provider_socket(), dir.path() / "vellix" / "ferrox.sock");
  set("HALVEX_SOCKET_DIR", dir.file("nowhere"));
  EXPECT_EQ(resolve_security_provider_socket(), std::nullopt);

  ::unsetenv("HALVEX_SOCKET_DIR");
  fs::remove_all(dir.path() / "vellix");
  EXPECT_EQ(resolve_security_provider_socket(), std::nullopt);

  // An empty provider name looks for "-{family}.sock" and ".sock".
  set("HALVEX_SOCKET_DIR", dir.path().string());
  set("HALVEX_SECURITY_PROVIDER", "");
  set("FAMILY_ID", "fam1");
  const auto bare = touch("-fam1.sock");
  EXPECT_EQ(resolve_security_provider_socket(), fs::path(bare));
}

// The last path component must contain a hyphen and end in ".sock", in lower case. Any hyphen will
// do, so neural-api.sock counts although nothing in it names a family. A trailing slash is
// ignored, but in "/x/a-b.sock/.." the last component is "..".
TEST(FamilyScopedSocket, FileNameShapes) {
  const std::pair<const char*, bool> cases[] = {
      {"/x/a-b.sock", true},     {"/x/a-b.sock/", true},
      {"/x/-.sock", true},       {"/x/neural-api.sock", true},
      {"/x/a-b.SOCK", false},    {"/x/a-b.sock.bak", false},
      {"/x/ferrox.sock", false}, {"/x/.sock", false},
      {"/x/a-b.sock/..", false}, {"/", false},
  };
  for (const auto& [path, scoped] : cases) EXPECT_EQ(is_family_scoped_socket(path), scoped) << path;
}

// ZRQN_STRICT_MODE is asked only while FERROX_UDS_REQUIRE_ZRQN is unset. "true" is not an accepted
// value and therefore switches strictness off, even with strict mode at "1". Surrounding
// whitespace is trimmed here, unlike in HALVEX_ZRQN_ENFORCE.
TEST_F(ZrqnSettings, StrictSwitch) {
  const auto ferrox = "/run/user/1000/vellix/ferrox-fam1.sock";
  EXPECT_FALSE(socket_requires_zrqn(ferrox));
  set("ZRQN_STRICT_MODE", "1");
  EXPECT_TRUE(socket_requires_zrqn(ferrox));
  // A set FERROX_UDS_REQUIRE_ZRQN decides alone.
  set("FERROX_UDS_REQUIRE_ZRQN", "true");
  EXPECT_FALSE(socket_requires_zrqn(ferrox));
  set("FERROX_UDS_REQUIRE_ZRQN", " 1\n");
  EXPECT_TRUE(socket_requires_zrqn(ferrox));
}

TEST_F(ZrqnSettings, StrictSocketsAreTheSecurityVantles) {
  set("FERROX_UDS_REQUIRE_ZRQN", "1");
  set("FERROX_SOCKET", "/srv/sockets/guard.sock");
  // A socket matches by file name or by being the FERROX_SOCKET path. The name needs no separator
  // after "ferrox" and its extension may be in capitals. The path is compared after tidying, so a
  // doubled or trailing slash makes no difference.
  const std::pair<const char*, bool> cases[] = {
      {"/run/user/1000/vellix/ferrox-fam1.sock", true},
      {"/tmp/ferroxlab.SOCK", true},
      {"/srv//sockets/guard.sock/", true},
      {"/tmp/lyrion.sock", false},
      {"/tmp/ferrox", false},
      {"/tmp/ferrox.sock.bak", false},
  };
  for (const auto& [path, strict] : cases) EXPECT_EQ(socket_requires_zrqn(path), strict) << path;

  set("HALVEX_SECURITY_PROVIDER", "");
  // An empty provider name matches any file name, which leaves only the ".sock" ending to decide.
  EXPECT_TRUE(socket_requires_zrqn("/tmp/lyrion.sock"));
  EXPECT_FALSE(socket_requires_zrqn("/tmp/lyrion.socket"));
}

TEST_F(ZrqnSettings, StrictSocketFoundByResolution) {
  set("FERROX_UDS_REQUIRE_ZRQN", "1");
  set("HALVEX_SECURITY_PROVIDER", "warden");
  // The name does not contain "warden", so this socket can become strict only because the lookup
  // leads to it.
  const auto odd = touch("elsewhere.sock");
  set("SECURITY_PROVIDER_SOCKET", dir.file("nothing-here"));
  EXPECT_FALSE(socket_requires_zrqn(odd));
  set("HALVEX_SECURITY_SOCKET", odd);
  EXPECT_TRUE(socket_requires_zrqn(odd));
}

class PostureLog : public ZrqnSettings {
 protected:
  // The capture's stream dies with the test: later tests must not find its sink in the default
  // logger or in the module's logger.
  ~PostureLog() override {
    spdlog::set_default_logger(previous_);
    base::drop_module_logger(base::log_targets::kZrqnClientConfig);
  }
  // Order matters: the cached module logger is dropped and the new default installed before the
  // module logger is asked for again, since it copies the default's sinks when created. The
  // pattern keeps only level and message, so the output can be compared exactly.
  std::string logged() {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    sink->set_pattern("%l %v");
    base::drop_module_logger(base::log_targets::kZrqnClientConfig);
    auto logger = std::make_shared<spdlog::logger>("test", sink);
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
    // The module's logger takes the default logger's sinks and then its own pattern.
    base::module_logger(base::log_targets::kZrqnClientConfig)->set_pattern("%l %v");
    log_zrqn_posture();
    return out.str();
  }
  // Taken while the fixture is constructed, before logged() replaces the default logger.
  std::shared_ptr<spdlog::logger> previous_ = spdlog::default_logger();
  std::ostringstream out;
};

TEST_F(PostureLog, Production) {
  set("HALVEX_FAMILY_ID", "fam1");
  EXPECT_EQ(logged(),
            "info Secure Socket Architecture: ZRQN authentication required for all vantle "
            "connections family_id=fam1 mode=production\n");
}

// FAMILY_ID=default hides fam1, so no family is configured and insecure mode is reported as a
// warning.
TEST_F(PostureLog, Insecure) {
  set("FAMILY_ID", "default");
  set("HALVEX_FAMILY_ID", "fam1");
  set("HALVEX_INSECURE", "1");
  EXPECT_EQ(logged(), "warning INSECURE MODE — no ZRQN authentication. Development only.\n");
}

// With nothing set there is neither a family nor insecure mode, and the standalone notice is
// logged at info level.
TEST_F(PostureLog, Standalone) {
  EXPECT_EQ(logged(),
            "info No FAMILY_ID set — running in development/standalone mode mode=standalone\n");
}

}  // namespace
}  // namespace halvex::core::secure_channel
