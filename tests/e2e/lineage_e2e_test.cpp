// `halvex enroll` and `halvex verify-lineage` as a user runs them: the real executable in a
// directory of its own holding the family seed, a stand-in security vantle on a real socket (its
// record of received requests tells what halvex sent), and, for the routed enrollment, a running
// `halvex neural-api` of the family.

#include "base/json/read.hpp"
#include "support/build_paths.hpp"
#include "support/child_process.hpp"
#include "support/standin_process.hpp"
#include "support/temp_dir.hpp"
#include "support/unix_socket.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::test_support::lineage_e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using boost::json::object;
using boost::json::value;

// The standard Base64 digits, placed so that a digit's index is its 6-bit value.
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Encodes with padding, three bytes to four characters. The single byte 0x80 gives v = 0x800000,
// whose top six bits are 32 ('g') and next six are 0 ('A'), so the result is "gA==". Empty input
// gives an empty string.
std::string to_base64(std::string_view bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    unsigned v = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      // The cast keeps bytes from 0x80 up from being sign-extended over the bits already gathered.
      // Places past the end of the input count as zero bits.
      v = (v << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    }
    for (std::size_t k = 0; k < 4; ++k) {
      // A group of n bytes fills n + 1 digits and the rest is padding. The 64-byte seed makes 21
      // full groups and one of a single byte, so 88 characters ending in "==".
      out.push_back(k <= n ? kAlphabet[(v >> (18 - 6 * k)) & 63] : '=');
    }
  }
  return out;
}

// A file that is missing or cannot be opened reads as an empty string, so callers that must tell
// it from an empty file check for existence separately.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const fs::path& path, std::string_view bytes) {
  // Replaces any earlier content. The temporary stream closes at the end of the statement, so the
  // bytes are in the file before a child process is started to read it.
  std::ofstream(path, std::ios::binary) << bytes;
}

// Permission bits including setuid, setgid and sticky, with the file type masked off. A failed
// stat gives 0, which cannot equal the 0600 the tests expect.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// 64 bytes that are not text, so that a seed shown anywhere would stand out.
std::string family_seed_bytes() {
  std::string seed;
  // The bytes run from 0x80 to 0xBF. In UTF-8 these are continuation bytes, which are invalid
  // without a lead byte before them.
  for (int i = 0; i < 64; ++i) seed.push_back(static_cast<char>(0x80 + i));
  return seed;
}

// The requests of a stand-in's record, one JSON value per line.
std::vector<value> recorded(const fs::path& record) {
  std::vector<value> requests;
  std::istringstream lines(read_file(record));
  for (std::string line; std::getline(lines, line);) {
    // A line that does not parse is left out without failing the test. A missing record file gives
    // an empty list, which is what the tests for "nothing was sent" rely on.
    if (auto parsed = halvex::json::read(line)) requests.push_back(std::move(*parsed));
  }
  return requests;
}

// The params of the first recorded request whose method is one of `methods`.
std::optional<object> params_of(const std::vector<value>& requests,
                                std::initializer_list<std::string_view> methods) {
  // The order of the record decides, not the order of `methods`: the names are alternatives for
  // one operation. A matching request without an object under "params" throws.
  for (const value& request : requests) {
    const auto& fields = request.as_object();
    const auto* method = fields.if_contains("method");
    if (!method || !method->is_string()) continue;
    for (std::string_view wanted : methods) {
      if (method->get_string() == wanted) return fields.at("params").as_object();
    }
  }
  return std::nullopt;
}

bool holds(const std::string& text, std::string_view line) {
  // A substring search, so `line` may be part of a longer line, and its leading spaces count.
  return text.find(line) != std::string::npos;
}

class LineageE2e : public ::testing::Test {
 protected:
  LineageE2e() {
    fs::create_directories(run_dir());
    // The seed lies in the directory halvex is run from, which is where enroll looks for it. Tests
    // that remove or replace it put it back before the next case.
    write_file(dir_.path() / ".family.seed", family_seed_bytes());
  }

  fs::path run_dir() const { return dir_.path() / "run"; }
  // The family is part of the socket's name, so a search for another family does not match this
  // one.
  std::string ferrox_socket() const { return (run_dir() / "ferrox-f1.sock").string(); }
  fs::path record() const { return dir_.path() / "ferrox.jsonl"; }

  // The security stand-in of family f1, recording what it receives.
  ChildProcess start_ferrox(std::optional<value> script = std::nullopt) const {
    // The caller must hold on to the returned process for as long as halvex needs it, because it
    // ends with its handle.
    return start_standin("ferrox", ferrox_socket(), script,
                         {"--family-id", "f1", "--record", record().string()});
  }

  // Nothing but the test's directory steers discovery.
  EnvChanges env() const {
    // The variables with a value point into the test's directory or fix the family; those with
    // nullopt keep the developer's own settings from steering the run.
    return {{"HALVEX_SOCKET_DIR", run_dir().string()},
            {"XDG_RUNTIME_DIR", dir_.path().string()},
            {"XDG_CONFIG_HOME", (dir_.path() / "config").string()},
            {"XDG_DATA_HOME", (dir_.path() / "data").string()},
            {"XDG_STATE_HOME", (dir_.path() / "state").string()},
            {"HOME", dir_.path().string()},
            {"NO_COLOR", "1"},
            {"FAMILY_ID", "f1"},
            {"HALVEX_FAMILY_ID", std::nullopt},
            {"NODE_ID", std::nullopt},
            {"DEVICE_ID", std::nullopt},
            {"SECURITY_PROVIDER_SOCKET", std::nullopt},
            {"ENCRYPTION_PROVIDER_SOCKET", std::nullopt},
            {"FERROX_SOCKET", std::nullopt},
            {"HALVEX_SECURITY_PROVIDER", std::nullopt},
            {"HALVEX_STRICT_DISCOVERY", std::nullopt},
            {"NEURAL_API_SOCKET", std::nullopt},
            {"SPDLOG_LEVEL", std::nullopt}};
  }

  // halvex run to its end in the test's directory, where the lineage files land.
  CompletedRun halvex(std::vector<std::string> args, const EnvChanges& more_env = {}) const {
    args.insert(args.begin(), built_executable("halvex").value().string());
    SpawnOptions options;
    options.env = env();
    // The caller's changes come after the defaults. One case sets HALVEX_FAMILY_ID, which env()
    // lists with no value, and depends on the later entry winning.
    options.env.insert(options.env.end(), more_env.begin(), more_env.end());
    // The lineage files are named by relative paths such as .lineage.seed, so the working
    // directory decides where they land.
    options.working_directory = dir_.path();
    return ChildProcess::run_to_completion(std::move(args), std::move(options), 60s).value();
  }

  CompletedRun enroll(std::vector<std::string> extra = {}, const EnvChanges& more_env = {}) const {
    // The device ID is not among the fixed arguments, so tests that need a known one pass it in
    // `extra`.
    std::vector<std::string> args{"enroll", "--family-id", "f1", "--node-id", "tower"};
    args.insert(args.end(), extra.begin(), extra.end());
    return halvex(std::move(args), more_env);
  }

  // The key the stand-in derives for these derivation params: asked again, it answers the same.
  std::string key_for(const object& params) const {
    auto client = LineClient::connect_unix(ferrox_socket());
    EXPECT_TRUE(client);
    const value answer = client->call("genetic.derive_lineage_key", params).value();
    return std::string(answer.at("result").at("key").as_string());
  }

  TempDir dir_;
};

// What an enrollment sent and stored, whichever route it took.
void expect_enrolled(const fs::path& dir, const std::vector<value>& requests,
                     const std::string& key, std::string_view device_id) {
  const std::string seed = read_file(dir / ".lineage.seed");
  // Encoding the file again and comparing text checks the decoding without needing a decoder here.
  EXPECT_EQ(to_base64(seed), key) << "the seed file holds the decoded key";
  // Both files hold the derived seed, the record as its "derived_seed" field, so both must be
  // readable by their owner alone.
  EXPECT_EQ(mode_of(dir / ".lineage.seed"), 0600u);
  EXPECT_EQ(mode_of(dir / ".lineage.json"), 0600u);

  const std::string record_text = read_file(dir / ".lineage.json");
  // Ten lines with no newline after the last: the two braces and one line for each of the eight
  // fields read below.
  EXPECT_EQ(std::count(record_text.begin(), record_text.end(), '\n'), 9) << record_text;
  const auto stored = halvex::json::read(record_text);
  ASSERT_TRUE(stored) << record_text;
  EXPECT_EQ(stored->at("device_id"), value(device_id));
  EXPECT_EQ(stored->at("node_id"), "tower");
  EXPECT_EQ(stored->at("family_id"), "f1");
  EXPECT_EQ(stored->at("generation"), 1);
  EXPECT_EQ(stored->at("derived_seed"), value(key));
  EXPECT_EQ(stored->at("derivation_method"), "hkdf-sha256");
  EXPECT_TRUE(stored->at("lineage_certificate").is_string()) << record_text;

  // Either method name is accepted, as this check serves both the direct and the routed
  // enrollment.
  const auto sign = params_of(requests, {"crypto.sign", "crypto.sign_ed25519"});
  ASSERT_TRUE(sign) << "no signing request";
  EXPECT_EQ(sign->at("purpose"), "lineage_certificate");
  EXPECT_EQ(sign->at("family_id"), "f1");
  const std::string signed_text(sign->at("data").as_string());
  // rfind with position 0 tests for a prefix. For device d1 the signed text begins
  // "lineage:d1:tower:f1:", followed by the key and a colon.
  EXPECT_EQ(signed_text.rfind("lineage:" + std::string(device_id) + ":tower:f1:" + key + ":", 0),
            0u)
      << signed_text;
  // The signed text ends with the same time that the record stores, which ties the certificate to
  // this record. One colon can serve as the end of the prefix above and the start of this suffix.
  EXPECT_TRUE(signed_text.ends_with(":" + std::to_string(stored->at("derived_at").as_int64())))
      << signed_text;
}

// Three enrollments in one directory: the first creates the files, the second must leave them
// alone, and the third replaces them. Each step relies on the state the one before it left.
TEST_F(LineageE2e, EnrollsStraightAtTheSecurityVantleAndKeepsAnEnrollmentUnlessForced) {
  ChildProcess ferrox = start_ferrox();
  const CompletedRun first =
      enroll({"--device-id", "d1", "--security-provider-socket", ferrox_socket()});
  ASSERT_TRUE(first.status.success()) << first.out << first.err;
  const std::vector<std::string> lines = {
      "🧬 Device Enrollment for halvex",
      "   Family: f1",
      "   Node: tower",
      "   Device ID: d1",
      "   Security provider (direct, bootstrap): " + ferrox_socket(),
      "✅ Device enrolled successfully!",
      "   Lineage seed: .lineage.seed",
      "   Method: hkdf-sha256",
      "   Generation: 1",
      "   Device entropy: 32 bytes generated"};
  for (const std::string& line : lines) {
    EXPECT_TRUE(holds(first.out, line)) << line << "\n" << first.out;
  }

  // Read before key_for adds a derivation request of its own to the record.
  const std::vector<value> requests = recorded(record());
  const auto derive = params_of(requests, {"genetic.derive_lineage_key"});
  ASSERT_TRUE(derive) << read_file(record());
  // The device is presented as a family of its own, named from the family and the device ID, with
  // the real family as its peer.
  EXPECT_EQ(derive->at("our_family_id"), "f1-d1");
  EXPECT_EQ(derive->at("peer_family_id"), "f1");
  const std::string context(derive->at("context").as_string());
  EXPECT_TRUE(context.ends_with("f1:d1")) << context;
  // A prefix of 29 bytes and then "f1:d1", which is 5, so 34 in all. The length check catches
  // anything added in front of the part checked above.
  EXPECT_EQ(context.size(), 29u + 5u) << context;
  EXPECT_EQ(derive->at("lineage_seed"), value(to_base64(family_seed_bytes())));
  const std::string key = key_for(*derive);
  expect_enrolled(dir_.path(), requests, key, "d1");
  // S1: neither the family seed nor the derived seed reaches the output.
  for (const std::string& secret : {to_base64(family_seed_bytes()), key}) {
    // Both streams are searched for the Base64 form, the one in which the seeds travel and are
    // stored.
    EXPECT_FALSE(holds(first.out + first.err, secret)) << secret;
  }

  // Enrolled already: the enrollment is shown and nothing is touched.
  const std::string seed_before = read_file(dir_.path() / ".lineage.seed");
  const std::string record_before = read_file(dir_.path() / ".lineage.json");
  // Asks with device ID d2, so the d1 expected below can only come from the stored record and not
  // from the arguments.
  const CompletedRun again =
      enroll({"--device-id", "d2", "--security-provider-socket", ferrox_socket()});
  ASSERT_TRUE(again.status.success()) << again.out << again.err;
  for (const char* line :
       {"⚠️  Device already enrolled (lineage exists at .lineage.seed)",
        "   Use --force to re-enroll", "   Existing enrollment:", "      Device ID: d1",
        "      Node ID: tower", "      Family: f1", "      Generation: 1"}) {
    EXPECT_TRUE(holds(again.out, line)) << line << "\n" << again.out;
  }
  EXPECT_FALSE(holds(again.out, "Device enrolled successfully")) << again.out;
  // Comparing contents also catches a rewrite that would keep the same device ID but derive a new
  // key.
  EXPECT_EQ(read_file(dir_.path() / ".lineage.seed"), seed_before);
  EXPECT_EQ(read_file(dir_.path() / ".lineage.json"), record_before);

  // --force derives afresh and replaces both files; without a given socket the search finds the
  // family's security vantle in the gate's socket directory.
  const CompletedRun forced = enroll({"--device-id", "d2", "--force"});
  ASSERT_TRUE(forced.status.success()) << forced.out << forced.err;
  EXPECT_TRUE(holds(forced.out, "✅ Device enrolled successfully!")) << forced.out;
  EXPECT_TRUE(holds(forced.out, "   Security provider (direct, bootstrap): " + ferrox_socket()))
      << forced.out;
  const std::vector<value> all = recorded(record());
  // params_of would return the first derivation, which belongs to d1. The record also holds the
  // repeat that key_for asked for, so the request is picked by its device.
  std::optional<object> second;
  for (const value& request : all) {
    if (request.at("method") == "genetic.derive_lineage_key" &&
        request.at("params").at("our_family_id") == "f1-d2") {
      second = request.at("params").as_object();
    }
  }
  ASSERT_TRUE(second) << read_file(record());
  const std::string new_key = key_for(*second);
  // Shows that the key was derived anew for d2 and not taken over from the first enrollment.
  EXPECT_NE(new_key, key);
  EXPECT_EQ(to_base64(read_file(dir_.path() / ".lineage.seed")), new_key);
  EXPECT_EQ(halvex::json::read(read_file(dir_.path() / ".lineage.json"))->at("device_id"), "d2");
}

// FAMILY_ID is set, so the server enforces the secure channel: the enrollment's calls open with
// the zrqn handshake, whose key agreement goes through the security vantle too.
TEST_F(LineageE2e, EnrollsThroughTheFamilysNeuralApi) {
  ChildProcess ferrox = start_ferrox();
  // A family's server serves once its security and discovery vantles are both up.
  ChildProcess lyrion = start_standin("lyrion", (run_dir() / "lyrion-f1.sock").string(),
                                      std::nullopt, {"--family-id", "f1"});
  SpawnOptions options;
  options.env = env();
  // The server works in the same directory as the enrollment, and so beside the same family seed.
  options.working_directory = dir_.path();
  ChildProcess server = ChildProcess::spawn({built_executable("halvex").value().string(),
                                             "neural-api", "--family-id", "f1"},
                                            std::move(options))
                            .value();
  const std::string neural_api = (run_dir() / "neural-api-f1.sock").string();
  // The enrollment may start once the socket is there. Before that, halvex would find no Neural
  // API and take another route.
  ASSERT_TRUE(wait_for_unix_socket(neural_api, deadline_in(60s), &server));

  // The Neural API route wins over a given security socket.
  const CompletedRun run =
      enroll({"--device-id", "d1", "--security-provider-socket", dir_.file("nowhere.sock")});
  ASSERT_TRUE(run.status.success()) << run.out << run.err;
  EXPECT_TRUE(holds(run.out, "   Neural API: " + neural_api + " (capability routing)")) << run.out;
  EXPECT_TRUE(holds(run.out, "✅ Device enrolled successfully!")) << run.out;

  // The server forwards the derivation under its bare operation (it has no translation for it).
  const std::vector<value> requests = recorded(record());
  const auto derive = params_of(requests, {"genetic.derive_lineage_key", "derive_lineage_key"});
  ASSERT_TRUE(derive) << read_file(record());
  // A session request at the security vantle shows that the call came through the handshake and
  // not over a plain connection.
  EXPECT_TRUE(params_of(requests, {"zrqn.session.verify"})) << read_file(record());
  EXPECT_EQ(derive->at("our_family_id"), "f1-d1");
  EXPECT_EQ(derive->at("peer_family_id"), "f1");
  expect_enrolled(dir_.path(), requests, key_for(*derive), "d1");
}

TEST_F(LineageE2e, EnrollFailuresNameTheirCause) {
  ChildProcess ferrox = start_ferrox();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // When false, the family seed is removed before the run and written again after it.
    bool family_seed = true;
    bool neural_api_file = false;  // a regular file where the Neural API socket would be
    std::vector<std::string> error_lines;
    EnvChanges env = {};
  };
  // A search family that no other test's /tmp directory carries, and that hides FAMILY_ID.
  const EnvChanges unknown_family = {{"HALVEX_FAMILY_ID", dir_.path().filename().string()}};
  const std::vector<Case> cases = {
      {"no family seed",
       {"--security-provider-socket", ferrox_socket()},
       false,
       false,
       {"Error: Family seed not found"}},
      {"no route",
       {},
       true,
       false,
       {"Error: Could not find security provider socket (Neural API not available). Is the "
        "security provider running?"},
       unknown_family},
      {"nobody listens on the given socket",
       {"--security-provider-socket", dir_.file("nowhere.sock")},
       true,
       false,
       {"Error: Device enrollment failed (direct security provider)", "Caused by:",
        "System error: Failed to derive lineage key: capability call failed: direct Ferrox: "}},
      {"no server behind the Neural API path",
       {"--security-provider-socket", ferrox_socket()},
       true,
       true,
       {"Error: Device enrollment failed (via Neural API)",
        "Caused by:", "capability call failed: capability.call via Neural API: "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.family_seed) fs::remove(dir_.path() / ".family.seed");
    // An empty regular file makes the path exist although nobody can be connected to there. The
    // route is chosen by the path, so the failure is reported for the Neural API even though a
    // working security socket is given.
    if (c.neural_api_file) write_file(run_dir() / "neural-api-f1.sock", "");
    const CompletedRun run = enroll(c.args, c.env);
    EXPECT_EQ(run.status.code, 1) << run.out << run.err;
    for (const std::string& line : c.error_lines) {
      EXPECT_TRUE(holds(run.err, line)) << line << "\n" << run.err;
    }
    // Neither file may appear, or the next case would meet an existing enrollment instead of its
    // own failure.
    EXPECT_FALSE(fs::exists(dir_.path() / ".lineage.seed"));
    EXPECT_FALSE(fs::exists(dir_.path() / ".lineage.json"));
    // Undoes both changes whatever the case did, so rows can be reordered. Removing a file that
    // does not exist is no error.
    write_file(dir_.path() / ".family.seed", family_seed_bytes());
    fs::remove(run_dir() / "neural-api-f1.sock");
  }
}

// Goes from an empty spore through a seed of the wrong size to a complete one. The first two runs
// need no security vantle; with --detailed its verdict decides the outcome.
TEST_F(LineageE2e, VerifyLineageJudgesTheSporeAndWithDetailedTheSecurityVantlesVerdict) {
  const fs::path spore = dir_.path() / "spore";
  fs::create_directories(spore);
  // An existing but empty directory passes: missing parts are warnings and do not fail the
  // verification.
  const CompletedRun empty = halvex({"verify-lineage", spore.string()});
  EXPECT_EQ(empty.status.code, 0) << empty.out << empty.err;
  for (const char* line :
       {"🔍 halvex Lineage Verification", "✅ Lineage verification PASSED", "   ✓ Directory exists",
        "   ⚠️ No manifest.toml found", "   ⚠️ No .family.seed found",
        "   ⚠️ No vantles directory found"}) {
    EXPECT_TRUE(holds(empty.out, line)) << line << "\n" << empty.out;
  }

  // One byte short of the required 64. Unlike a missing seed, a seed of the wrong size fails the
  // run.
  write_file(spore / ".family.seed", family_seed_bytes().substr(0, 63));
  const CompletedRun short_seed = halvex({"verify-lineage", spore.string()});
  EXPECT_EQ(short_seed.status.code, 1);
  EXPECT_TRUE(holds(short_seed.out, "   ⚠️ Family seed invalid size: 63 bytes (expected 64)"))
      << short_seed.out;
  EXPECT_TRUE(holds(short_seed.out, "❌ Lineage verification FAILED")) << short_seed.out;
  // The verdict goes to stdout, while the error that accompanies exit status 1 goes to stderr.
  EXPECT_TRUE(holds(short_seed.err, "Error: Lineage verification failed")) << short_seed.err;

  write_file(spore / ".family.seed", family_seed_bytes());
  // The spore's family is "fam", not the f1 of the environment, so the family in the output and in
  // the request must have been read from this manifest.
  write_file(spore / "manifest.toml", "family_id = \"fam\"\nnode_id = \"tower\"\n");
  const auto answering = [](value result) {
    return value{{"methods", {{"lineage.verify", {{"result", std::move(result)}}}}}};
  };
  struct Case {
    const char* name;
    std::optional<value> script;  // none: the stand-in's own verdict
    bool vantle = true;
    int status;
    std::vector<const char*> lines;
  };
  // The output puts a check mark before the rejected and failed results too, so the rows tell
  // success from failure by the exit status and the verdict line. An unreachable vantle or a
  // failed call counts as a failure, not as a warning.
  const std::vector<Case> cases = {
      {"confirmed",
       answering(value{{"valid", true}, {"generation", 3}, {"parent_id", "abc"}}),
       true,
       0,
       {"   ✓ Cryptographic lineage verified ✓", "   ✓ Generation: 3", "   ✓ Parent: abc",
        "✅ Lineage verification PASSED"}},
      {"rejected",
       answering(value{{"valid", false}, {"reason", "revoked"}}),
       true,
       1,
       {"   ✓ Cryptographic verification failed: revoked", "❌ Lineage verification FAILED"}},
      {"the stand-in's own verdict",
       std::nullopt,
       true,
       0,
       {"   ✓ Cryptographic lineage verified ✓", "   ✓ Generation: 1", "   ✓ Parent: fam",
        "   Family ID: fam", "   Node ID: tower"}},
      {"a failed call",
       value{
           {"methods", {{"lineage.verify", {{"error", {{"code", -32000}, {"message", "busy"}}}}}}}},
       true,
       1,
       {"   ✓ Ferrox verification call failed: ", "❌ Lineage verification FAILED"}},
      {"no security vantle",
       std::nullopt,
       false,
       1,
       {"   ⚠️ Cryptographic verification skipped: ferrox not available for cryptographic "
        "verification",
        "❌ Lineage verification FAILED"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // params_of returns the first match, so a record left from the previous case would hide the
    // request of this one.
    fs::remove(record());
    std::optional<ChildProcess> ferrox;
    if (c.vantle) {
      ferrox.emplace(start_ferrox(c.script));
    } else {
      fs::remove(ferrox_socket());  // what the last stand-in, killed, left behind
    }
    const CompletedRun run = halvex({"verify-lineage", spore.string(), "--detailed"});
    EXPECT_EQ(run.status.code, c.status) << run.out << run.err;
    for (const char* line : c.lines) EXPECT_TRUE(holds(run.out, line)) << line << "\n" << run.out;
    if (c.status != 0) {
      EXPECT_TRUE(holds(run.err, "Error: Lineage verification failed")) << run.err;
    }
    if (c.vantle) {
      const auto verify = params_of(recorded(record()), {"lineage.verify"});
      ASSERT_TRUE(verify) << read_file(record());
      // The objects must match in full, so a missing or additional field fails. Boost.JSON ignores
      // the order of keys here.
      EXPECT_EQ(*verify, (object{{"family_id", "fam"},
                                 {"node_id", "tower"},
                                 {"seed", to_base64(family_seed_bytes())}}));
    }
  }
}

// Whoever made the spore directory, or the directory enroll runs in, may have left a FIFO, a link
// to a device or a directory where a file belongs. Each is refused at once with its reason and
// the run ends with its verdict; nothing is sent to the security vantle.
struct NoRegularFile {
  const char* name;
  // A plain function pointer, which the lambdas below convert to because they capture nothing.
  void (*lay_out)(const fs::path&);
  // Looked for in the output as part of a longer line.
  const char* reason;
};
// Opening a FIFO that has no writer blocks, and /dev/zero never reaches an end, so a plain read of
// either would not return. "Is a directory" is the system's own text for EISDIR.
const NoRegularFile kNoRegularFiles[] = {
    {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
     "not a regular file"},
    {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
     "not a regular file"},
    {"directory", [](const fs::path& p) { fs::create_directory(p); }, "Is a directory"},
};

TEST_F(LineageE2e, VerifyLineageRefusesWhatIsNoRegularFileAtOnce) {
  ChildProcess ferrox = start_ferrox();
  for (const NoRegularFile& c : kNoRegularFiles) {
    SCOPED_TRACE(c.name);
    const fs::path spore = dir_.path() / (std::string("spore-") + c.name);
    // The name "link to /dev/zero" contains slashes, so this path has several levels.
    // create_directories makes them all, where create_directory would fail.
    fs::create_directories(spore);
    // Both files are replaced in the same way. The manifest is still reported as found, because
    // the path exists, while the check that needs the contents is skipped with the reason.
    c.lay_out(spore / "manifest.toml");
    c.lay_out(spore / ".family.seed");
    // A run that blocked on one of these files would be caught by the time limit in halvex().
    const CompletedRun run = halvex({"verify-lineage", spore.string(), "--detailed"});
    EXPECT_EQ(run.status.code, 1) << run.out << run.err;
    for (const std::string& line :
         {std::string("   ✓ Manifest found"),
          std::string("   ⚠️ Cryptographic verification skipped: ") + c.reason,
          std::string("❌ Lineage verification FAILED")}) {
      EXPECT_TRUE(holds(run.out, line)) << line << "\n" << run.out;
    }
    EXPECT_TRUE(holds(run.err, "Error: Lineage verification failed")) << run.err;
  }
  EXPECT_FALSE(params_of(recorded(record()), {"lineage.verify"})) << read_file(record());
}

// Two steps for each kind of file. First it stands in for a lineage file, which counts as an
// existing enrollment without details; then it stands in for the family seed, which stops a new
// enrollment.
TEST_F(LineageE2e, EnrollRefusesLineageAndSeedFilesThatAreNoRegularFiles) {
  ChildProcess ferrox = start_ferrox();
  const fs::path seed = dir_.path() / ".lineage.seed";
  const fs::path record_file = dir_.path() / ".lineage.json";
  for (const NoRegularFile& c : kNoRegularFiles) {
    SCOPED_TRACE(c.name);
    // An enrollment that cannot be loaded is passed over in silence, the seed or its record.
    for (const fs::path& odd : {seed, record_file}) {
      SCOPED_TRACE(odd.filename().string());
      // With an ordinary seed in place, the record is the one thing that cannot be loaded. In the
      // pass for the seed itself, no record exists.
      if (odd == record_file) write_file(seed, family_seed_bytes());
      c.lay_out(odd);
      const CompletedRun run = enroll({"--security-provider-socket", ferrox_socket()});
      // The seed path being occupied is enough to count as enrolled, so the run succeeds and
      // derives nothing.
      EXPECT_EQ(run.status.code, 0) << run.out << run.err;
      EXPECT_TRUE(
          holds(run.out, "⚠️  Device already enrolled (lineage exists at .lineage.seed)"))
          << run.out;
      EXPECT_FALSE(holds(run.out, "   Existing enrollment:")) << run.out;
      // Removes a link itself and not its target, and also an empty directory. Both paths must be
      // free before the next pass.
      fs::remove(seed);
      fs::remove(record_file);
    }

    // The path has to be vacated first, because making a FIFO, link or directory fails where a
    // file already exists.
    fs::remove(dir_.path() / ".family.seed");
    c.lay_out(dir_.path() / ".family.seed");
    // No lineage file is left at this point, so enroll goes on to read the family seed.
    const CompletedRun run =
        enroll({"--device-id", "d1", "--security-provider-socket", ferrox_socket()});
    EXPECT_EQ(run.status.code, 1) << run.out << run.err;
    EXPECT_TRUE(holds(run.err, std::string("Failed to read family seed: ") + c.reason)) << run.err;
    EXPECT_FALSE(fs::exists(seed));
    // Must come before the write: writing through the link would go to /dev/zero, and opening the
    // FIFO for writing would block without a reader.
    fs::remove(dir_.path() / ".family.seed");
    write_file(dir_.path() / ".family.seed", family_seed_bytes());
  }
  // Covers both steps for all the kinds: no run got as far as asking for a key.
  EXPECT_FALSE(params_of(recorded(record()), {"genetic.derive_lineage_key"}))
      << read_file(record());
}

}  // namespace
}  // namespace halvex::test_support::lineage_e2e
