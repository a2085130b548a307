// The lineage deriver over a scripted capability caller: the calls it makes, in order and with
// which parameters, how it reads each reply, its log lines, and the enrollment that saves the
// result.

#include "packaging/spore/beacon_genetics/derivation/lineage_deriver.hpp"

#include "base/json/write.hpp"
#include "base/log_targets.hpp"
#include "packaging/spore/spore_test_files.hpp"
#include "support/io_run.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace halvex::spore {
namespace {

namespace fs = std::filesystem;
using spdlog::level::debug;
using spdlog::level::info;
using spdlog::level::warn;
using spore_test::read_bytes;
using spore_test::write_bytes;
using test_logs::LogCapture;

// One request as it reached the caller. The tests compare the order and arguments of these records
// with what the deriver should have sent.
struct RecordedCall {
  std::string method;
  boost::json::value args;
};

// Answers each method with its scripted result (an empty object when none is scripted) and
// records every call.
class ScriptedCaller final : public CapabilityCaller {
 public:
  // Keyed by method name, so a method called twice gets the same result both times.
  std::map<std::string, CapabilityResult> replies;
  // Mutable because `call` is const in the interface but still has to note what it was asked.
  mutable std::vector<RecordedCall> calls;

  // A method with no script succeeds with `{}` instead of failing. A test that scripts the key
  // derivation alone therefore still gets a lineage: the empty signing reply leaves the
  // certificate unset.
  boost::asio::awaitable<CapabilityResult> call(std::string method,
                                                boost::json::value args) const override {
    // Recorded before the lookup, so calls that go on to fail are counted too. Both values are
    // copied because `method` is still needed for the search.
    calls.push_back({method, args});
    const auto found = replies.find(method);
    if (found == replies.end()) co_return boost::json::value(boost::json::object());
    co_return found->second;
  }
};

// Parsing throws on malformed text, so a mistake in a script stops the test instead of passing for
// a failed capability call.
CapabilityResult reply(std::string_view json) { return boost::json::parse(json); }
// The text turns up in error and log messages behind "capability call failed: ".
CapabilityResult failure(std::string text) { return SporeError(SporeError::CapabilityCall{text}); }

// What one derivation leaves behind: its result, the calls it made and the log lines it wrote, all
// held by value so they outlive the caller and the capture.
struct Derived {
  boost::system::result<DeviceLineage, SporeError> lineage;
  std::vector<RecordedCall> calls;
  std::vector<test_logs::LogLine> lines;
};

// Runs one derivation with the fixed ids F (family), D (device) and N (node), which the expected
// strings in the tests are built from. Leaving `entropy` out means no mixing step, which differs
// from passing an empty vector.
Derived derive(std::map<std::string, CapabilityResult> replies,
               std::optional<std::vector<std::uint8_t>> entropy = std::nullopt) {
  // The test keeps its own share of the caller, so the recorded calls can be read after the
  // deriver has used it.
  auto caller = std::make_shared<ScriptedCaller>();
  caller->replies = std::move(replies);
  const LineageDeriver deriver(caller);
  // The capture has to exist before the run starts, or the first lines would be missed. It listens
  // to the deriver's own log target.
  LogCapture logs(std::string(base::log_targets::kSporeLineageDeriver));
  boost::asio::io_context io;
  auto lineage = test_support::run(
      io, deriver.derive_device_lineage("ZmFtaWx5", "F", "D", "N", std::move(entropy)));
  return {std::move(lineage), caller->calls, logs.lines()};
}

std::vector<std::string> methods_of(const std::vector<RecordedCall>& calls) {
  std::vector<std::string> methods;
  for (const auto& call : calls) methods.push_back(call.method);
  return methods;
}

std::vector<std::string> messages_of(const std::vector<test_logs::LogLine>& lines) {
  std::vector<std::string> messages;
  for (const auto& line : lines) messages.push_back(line.message);
  return messages;
}

// Returns a reference into the recorded call, so the `Derived` value must stay alive while it is
// used. Arguments that are not an object make `as_object` throw.
const boost::json::object& args_of(const RecordedCall& call) { return call.args.as_object(); }

// The plain path: one key derivation, one signature, nothing between them. The scripted key is the
// base64 of "key-text" and must come through as that text, not decoded.
TEST(DeriveDeviceLineage, WithoutEntropyDerivesThenSigns) {
  const auto run = derive({
      {"genetic.derive_lineage_key", reply(R"({"key": "a2V5LXRleHQ=", "method": "hkdf"})")},
      {"crypto.sign", reply(R"({"signature": "sig-text"})")},
  });
  ASSERT_TRUE(run.lineage) << run.lineage.error().message();
  EXPECT_EQ(methods_of(run.calls),
            (std::vector<std::string>{"genetic.derive_lineage_key", "crypto.sign"}));

  const auto& derive_args = args_of(run.calls[0]);
  // Sorted text makes the comparison independent of the order in which the deriver adds members,
  // while an extra or missing member still fails it.
  EXPECT_EQ(json::to_sorted_text(run.calls[0].args),
            R"({"context":"halvex-device-lineage-ctx-v1:F:D","lineage_seed":"ZmFtaWx5",)"
            R"("our_family_id":"F-D","peer_family_id":"F"})");
  // The label at the head of the context is 29 characters and ends with ":".
  const std::string context(derive_args.at("context").as_string());
  EXPECT_EQ(kLineageContextLabel.size(), 29u);
  EXPECT_EQ(kLineageContextLabel.back(), ':');
  // 29 for the label, then "F", ":" and "D", which makes 32 characters in all.
  EXPECT_EQ(context.size(), 29u + 1 + 1 + 1);

  const DeviceLineage& lineage = *run.lineage;
  EXPECT_EQ(lineage.derived_seed, "a2V5LXRleHQ=");
  EXPECT_EQ(lineage.derivation_method, "hkdf");
  EXPECT_EQ(lineage.generation, 1u);
  EXPECT_EQ(lineage.lineage_certificate, "sig-text");
  EXPECT_EQ((std::vector<std::string>{lineage.device_id, lineage.node_id, lineage.family_id}),
            (std::vector<std::string>{"D", "N", "F"}));

  // The signed text joins device, node, family, seed and time with colons. The time is read back
  // from the result because the test does not fix it, which also proves that the signed time is
  // the stored one.
  const auto& sign_args = args_of(run.calls[1]);
  EXPECT_EQ(sign_args.at("data").as_string(),
            fmt::format("lineage:D:N:F:a2V5LXRleHQ=:{}", lineage.derived_at));
  EXPECT_EQ(sign_args.at("purpose").as_string(), "lineage_certificate");
  EXPECT_EQ(sign_args.at("family_id").as_string(), "F");
  // Together with the three checks above, the count shows that nothing else is sent for signing.
  EXPECT_EQ(sign_args.size(), 3u);

  // The whole list is compared, so an added, dropped or reordered log line fails here.
  EXPECT_EQ(messages_of(run.lines),
            (std::vector<std::string>{
                "🧬 Deriving device lineage for N (D)",
                "Calling genetic.derive_lineage_key with device-specific params",
                "✅ Derived unique seed for N using hkdf",
                "✅ Lineage certificate signed for device D",
            }));
  EXPECT_EQ(run.lines[0].level, info);
  EXPECT_EQ(run.lines[1].level, debug);
  EXPECT_EQ(run.lines[2].level, info);
  EXPECT_EQ(run.lines[3].level, debug);
  // The seed and the key reach no log line.
  for (const auto& line : run.lines) {
    EXPECT_EQ(line.message.find("ZmFtaWx5"), std::string::npos) << line.message;
    EXPECT_EQ(line.message.find("a2V5LXRleHQ="), std::string::npos) << line.message;
  }
}

// The mixing reply is optional in effect: a usable one replaces the seed, and anything else leaves
// the derived key "a2V5" in place. In each case the derivation still succeeds and goes on to
// signing.
TEST(DeriveDeviceLineage, MixesEntropyAndReadsTheMixingReply) {
  // Sixteen equal bytes give a base64 text that is easy to check: "q6ur" for each of the five full
  // groups of three, then "qw==" for the last byte.
  const std::vector<std::uint8_t> sixteen(16, 0xAB);
  // `mixed_seed` wins over `seed` by being present, not by being usable. With `{"mixed_seed": 5,
  // "seed": "c2VlZA=="}` the result is the derived key "a2V5", not "c2VlZA==". `seed` counts when
  // `mixed_seed` is absent, and a bare string reply is not taken as a seed.
  const struct {
    std::string_view mix_reply;
    bool mix_fails;
    std::string seed;
  } cases[] = {
      {R"({"mixed_seed": "bWl4ZWQ=", "seed": "c2VlZA=="})", false, "bWl4ZWQ="},
      {R"({"mixed_seed": 5, "seed": "c2VlZA=="})", false, "a2V5"},
      {R"({"mixed_seed": null})", false, "a2V5"},
      {R"({"seed": "c2VlZA=="})", false, "c2VlZA=="},
      {R"({"seed": 1})", false, "a2V5"},
      {R"({})", false, "a2V5"},
      {R"("bWl4ZWQ=")", false, "a2V5"},
      {"", true, "a2V5"},
  };
  for (const auto& c : cases) {
    // The `mix_reply` of the failing case is empty and would not parse, so the conditional must
    // pick `failure` without touching it. `sixteen` is copied into each run and can be reused.
    auto run = derive(
        {
            {"genetic.derive_lineage_key", reply(R"({"key": "a2V5", "method": "m"})")},
            {"genetic.mix_entropy",
             c.mix_fails ? failure("direct Ferrox: no vantle") : reply(c.mix_reply)},
        },
        sixteen);
    ASSERT_TRUE(run.lineage) << c.mix_reply;
    // Fatal, because the checks below index the second and third call.
    ASSERT_EQ(methods_of(run.calls),
              (std::vector<std::string>{"genetic.derive_lineage_key", "genetic.mix_entropy",
                                        "crypto.sign"}));
    // The order of the sources matters here: the derived key first, the device entropy second. The
    // purpose ends with the device id.
    EXPECT_EQ(json::to_sorted_text(run.calls[1].args),
              R"({"purpose":"device-entropy-mix:D","sources":[{"data":"a2V5","type":"derived"},)"
              R"({"data":"q6urq6urq6urq6urq6urqw==","type":"device"}]})");
    EXPECT_EQ(run.lineage->derived_seed, c.seed) << c.mix_reply;
    // The chosen seed is the one that is signed.
    EXPECT_EQ(args_of(run.calls[2]).at("data").as_string(),
              fmt::format("lineage:D:N:F:{}:{}", c.seed, run.lineage->derived_at));

    const auto messages = messages_of(run.lines);
    // The line gives the number of bytes, not the bytes themselves.
    EXPECT_NE(std::find(messages.begin(), messages.end(), "Mixing 16 bytes of device entropy"),
              messages.end());
    const std::string warning =
        "Failed to mix device entropy, using derived key directly: capability call failed: direct "
        "Ferrox: no vantle";
    const bool warned = std::any_of(run.lines.begin(), run.lines.end(), [&](const auto& line) {
      return line.level == warn && line.message == warning;
    });
    // The warning belongs to a failed call alone. A reply that arrives but holds no usable seed
    // falls back to the derived key without it.
    EXPECT_EQ(warned, c.mix_fails) << c.mix_reply;
    // An empty scripted sign reply: no certificate.
    EXPECT_FALSE(run.lineage->lineage_certificate);
  }
}

// An empty vector is still a value, so the deriver must test whether entropy was given and not
// whether it has bytes. The mixing call is made with an empty device source.
TEST(DeriveDeviceLineage, EmptyEntropyStillMixes) {
  auto run = derive({{"genetic.derive_lineage_key", reply(R"({"key": "a2V5"})")}},
                    std::vector<std::uint8_t>{});
  ASSERT_TRUE(run.lineage);
  ASSERT_EQ(run.calls.size(), 3u);
  EXPECT_EQ(run.calls[1].method, "genetic.mix_entropy");
  EXPECT_EQ(run.calls[1].args.at("sources").at(1).at("data").as_string(), "");
  // Index 3 because three lines come first: the opening one, the one announcing the call, and the
  // one reporting the derived seed.
  EXPECT_EQ(messages_of(run.lines)[3], "Mixing 0 bytes of device entropy");
}

// Without a key there is no lineage, so these faults end the derivation. A missing key, a key of
// the wrong type and a reply that is not an object share one message, while an empty key has its
// own.
TEST(DeriveDeviceLineage, OnlyTheKeyDerivationCanFail) {
  const struct {
    CapabilityResult derive_reply;
    std::string error;
  } cases[] = {
      {failure("direct Ferrox: refused"),
       "System error: Failed to derive lineage key: capability call failed: direct Ferrox: "
       "refused"},
      {reply(R"({"key": 5, "method": "m"})"), "System error: Missing 'key' in derivation result"},
      {reply(R"({"method": "m"})"), "System error: Missing 'key' in derivation result"},
      {reply(R"({})"), "System error: Missing 'key' in derivation result"},
      {reply(R"("a2V5")"), "System error: Missing 'key' in derivation result"},
      {reply(R"(null)"), "System error: Missing 'key' in derivation result"},
      {reply(R"({"key": "", "method": "m"})"), "System error: Empty 'key' in derivation result"},
  };
  for (const auto& c : cases) {
    // One byte of entropy is passed so that mixing would be the next step. Without it, the absence
    // of a mixing call would prove nothing.
    auto run =
        derive({{"genetic.derive_lineage_key", c.derive_reply}}, std::vector<std::uint8_t>{1});
    ASSERT_FALSE(run.lineage) << c.error;
    EXPECT_TRUE(std::holds_alternative<SporeError::SystemError>(run.lineage.error().detail()));
    EXPECT_EQ(run.lineage.error().message(), c.error);
    // Neither mixing nor signing is tried.
    EXPECT_EQ(methods_of(run.calls), std::vector<std::string>{"genetic.derive_lineage_key"});
  }
}

// The certificate is optional: whatever happens to the signing call, the lineage is returned
// without one. A bare string reply is not taken as the signature.
TEST(DeriveDeviceLineage, SigningProblemsOnlyLoseTheCertificate) {
  const struct {
    CapabilityResult sign_reply;
    std::vector<std::string> tail;  // the log lines after the derivation's
  } cases[] = {
      {reply(R"({})"), {"⚠️  Signing succeeded but no signature in response"}},
      {reply(R"({"signature": 7})"), {"⚠️  Signing succeeded but no signature in response"}},
      {reply(R"("sig")"), {"⚠️  Signing succeeded but no signature in response"}},
      {failure("capability.call via Neural API: gone"),
       {"⚠️  Lineage certificate signing unavailable: capability call failed: capability.call "
        "via Neural API: gone",
        "   Proceeding without certificate (graceful degradation)"}},
  };
  for (const auto& c : cases) {
    auto run = derive({{"genetic.derive_lineage_key", reply(R"({"key": "a2V5", "method": 3})")},
                       {"crypto.sign", c.sign_reply}});
    ASSERT_TRUE(run.lineage);
    EXPECT_FALSE(run.lineage->lineage_certificate);
    // A method that is not a string is "unknown".
    EXPECT_EQ(run.lineage->derivation_method, "unknown");
    auto messages = messages_of(run.lines);
    ASSERT_GE(messages.size(), 3u);
    EXPECT_EQ(messages[2], "✅ Derived unique seed for N using unknown");
    // No entropy is given, so no mixing line intervenes and everything after the first three lines
    // comes from signing. A missing signature gives one line, a failed call two.
    EXPECT_EQ(std::vector<std::string>(messages.begin() + 3, messages.end()), c.tail);
    for (std::size_t i = 3; i < run.lines.size(); ++i) EXPECT_EQ(run.lines[i].level, debug);
  }
}

// Follows the seed from file to file: raw bytes are read, sent as base64, and the key that comes
// back is decoded into the lineage seed file. The second round has an empty family seed, which is
// accepted and sent as "".
TEST(EnrollDevice, SendsTheFamilySeedAsBase64AndSavesTheLineage) {
  test_support::TempDir temp;
  const fs::path family_seed = temp.path() / ".family.seed";
  const fs::path lineage_seed = temp.path() / ".lineage.seed";
  // The literal is split because "\xffabc" would be read as one long hex escape. The length 5 is
  // given because the first byte is NUL and would otherwise end the string at once.
  for (const std::string& seed_bytes : {std::string("\x00\xff"
                                                    "abc",
                                                    5),
                                        std::string()}) {
    write_bytes(family_seed, seed_bytes);
    auto caller = std::make_shared<ScriptedCaller>();
    caller->replies = {{"genetic.derive_lineage_key", reply(R"({"key": "bGluZWFnZQ=="})")}};
    LogCapture logs(std::string(base::log_targets::kSporeLineageDeriver));
    boost::asio::io_context io;
    // The temporary deriver lives until the end of the full expression, and the run finishes
    // within it.
    auto enrolled = test_support::run(
        io, LineageDeriver(caller).enroll_device(family_seed, lineage_seed, "F", "D", "N"));
    ASSERT_TRUE(enrolled) << enrolled.error().message();
    EXPECT_EQ(enrolled->lineage_seed_path, lineage_seed);
    EXPECT_EQ(caller->calls.at(0).args.at("lineage_seed").as_string(),
              seed_bytes.empty() ? "" : "AP9hYmM=");
    // Enrollment never mixes device entropy.
    EXPECT_EQ(methods_of(caller->calls),
              (std::vector<std::string>{"genetic.derive_lineage_key", "crypto.sign"}));
    // "bGluZWFnZQ==" decodes to "lineage": the seed file holds the raw bytes, while the record
    // keeps the base64 text.
    EXPECT_EQ(read_bytes(lineage_seed), "lineage");
    auto loaded = LineageDeriver::load_lineage(lineage_seed);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, enrolled->lineage);
    const auto messages = logs.messages();
    EXPECT_EQ(messages.front(), "📝 Enrolling device D as N");
    EXPECT_EQ(messages.back(), "✅ Device N enrolled, lineage saved to " + lineage_seed.string());
    EXPECT_TRUE(
        logs.has(debug, "Lineage metadata saved to " + (temp.path() / ".lineage.json").string()));
  }
}

// The family seed is read before anything else is attempted, so a missing file costs no call and
// leaves no file. The opening log line comes even before that read.
TEST(EnrollDevice, FailsBeforeAnyCallOrWriteWithoutAFamilySeed) {
  test_support::TempDir temp;
  auto caller = std::make_shared<ScriptedCaller>();
  LogCapture logs(std::string(base::log_targets::kSporeLineageDeriver));
  boost::asio::io_context io;
  auto enrolled = test_support::run(
      io, LineageDeriver(caller).enroll_device(temp.path() / ".family.seed",
                                               temp.path() / ".lineage.seed", "F", "D", "N"));
  ASSERT_FALSE(enrolled);
  // A named copy keeps the error detail alive while `io_error` points into it.
  const SporeError error = enrolled.error();
  const auto* io_error = std::get_if<SporeError::IoError>(&error.detail());
  ASSERT_NE(io_error, nullptr);
  EXPECT_EQ(io_error->error.kind, boost::system::errc::no_such_file_or_directory);
  EXPECT_EQ(enrolled.error().message(),
            "I/O error: Failed to read family seed: No such file or directory (os error 2)");
  EXPECT_TRUE(caller->calls.empty());
  EXPECT_EQ(logs.messages(), std::vector<std::string>{"📝 Enrolling device D as N"});
  EXPECT_TRUE(fs::is_empty(temp.path()));
}

// Enrollment adds no wording of its own to errors from its steps. The first two cases fail in
// derivation. The third yields a key that is a string but not base64, which is caught on saving.
// The last decodes well and fails because its directory does not exist.
TEST(EnrollDevice, PassesDerivationAndSaveErrorsOnUnchanged) {
  test_support::TempDir temp;
  const fs::path family_seed = temp.path() / ".family.seed";
  write_bytes(family_seed, "seed");
  const struct {
    CapabilityResult derive_reply;
    fs::path lineage_seed;
    std::string error;
  } cases[] = {
      {reply(R"({"key": 1})"), temp.path() / ".lineage.seed",
       "System error: Missing 'key' in derivation result"},
      {reply(R"({"key": ""})"), temp.path() / ".lineage.seed",
       "System error: Empty 'key' in derivation result"},
      {reply(R"({"key": "not base64"})"), temp.path() / ".lineage.seed",
       "Deserialization error: Invalid base64 seed: "},
      {reply(R"({"key": "AA=="})"), temp.path() / "missing" / ".lineage.seed",
       "I/O error: Failed to write lineage seed: "},
  };
  for (const auto& c : cases) {
    auto caller = std::make_shared<ScriptedCaller>();
    caller->replies = {{"genetic.derive_lineage_key", c.derive_reply}};
    boost::asio::io_context io;
    auto enrolled = test_support::run(
        io, LineageDeriver(caller).enroll_device(family_seed, c.lineage_seed, "F", "D", "N"));
    ASSERT_FALSE(enrolled);
    // Compared by prefix because the expected texts for the save errors stop before the detailed
    // reason.
    EXPECT_TRUE(enrolled.error().message().starts_with(c.error)) << enrolled.error().message();
    EXPECT_FALSE(fs::exists(temp.path() / ".lineage.seed"));
    EXPECT_FALSE(fs::exists(temp.path() / ".lineage.json"));
  }
}

}  // namespace
}  // namespace halvex::spore
