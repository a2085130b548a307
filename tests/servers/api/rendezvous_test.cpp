// Rendezvous: the request records, the lineage hash with its order of providers and its time
// windows, and the two routes over one table, driven by a clock the tests set.

#include "servers/api/handlers/rendezvous.hpp"

#include "api_test_support.hpp"
#include "base/encoding.hpp"
#include "base/json/read.hpp"
#include "base/log_targets.hpp"
#include "scripted_provider.hpp"
#include "support/env_scope.hpp"
#include "support/io_run.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <fstream>
#include <string>
#include <vector>

namespace halvex::api {
namespace {

using testing::reply_error;
using testing::reply_result;
using testing::ScriptedProvider;

// What a lineage hash request carries for `token` at `now`.
std::string hash_data(std::string_view token, std::uint64_t now) {
  // Integer division makes the hashed text change once every 300 seconds: at 1200 and at 1499 the
  // token "tok" gives "tok:4", at 1500 it gives "tok:5".
  return base::base64_encode(std::string(token) + ":" + std::to_string(now / 300));
}

// Repeated keys are recorded instead of refused while parsing, so that the record reader gets to
// decide: it refuses a repeated known field and passes over a repeated unknown one.
json::Document document_of(std::string_view text) {
  return json::read_document(text, {.duplicates = json::Duplicates::kRecord}).value();
}

// Each body goes through the request reader, and the outcome is folded into one string, so that
// accepted and refused bodies share a table.
TEST(RendezvousRecords, PostBodiesAreReadWithTheirNestedRecords) {
  struct Case {
    std::string body;
    std::string read;  // the connection info as written back, "none", or the reader's message
  };
  // The rows show that a record may come as an object with its members in any order or as an array
  // in field order. Null counts as absent for an optional field, so a null connection_info reads
  // as "none", while an empty object is a present record that writes back as "{}".
  const Case cases[] = {
      {R"({"encrypted_beacon":"b","dark_forest_token":"t"})", "none"},
      {R"({"encrypted_beacon":"b","dark_forest_token":"t","connection_info":null})", "none"},
      {R"({"encrypted_beacon":"b","dark_forest_token":"t","connection_info":{}})", "{}"},
      {R"({"connection_info":{"stun_server":"s","stun_results":{"nat_type":"full","public_addr":"1.2.3.4:5"},"relay_endpoint":"r","x":1},"dark_forest_token":"t","encrypted_beacon":"b","y":2})",
       R"({"stun_results":{"public_addr":"1.2.3.4:5","nat_type":"full"},"relay_endpoint":"r","stun_server":"s"})"},
      {R"({"encrypted_beacon":"b","dark_forest_token":"t","connection_info":{"stun_results":null,"relay_endpoint":null,"stun_server":"s"}})",
       R"({"stun_server":"s"})"},
      {R"(["b","t",[["1.2.3.4:5","sym"],null,"s"]])",
       R"({"stun_results":{"public_addr":"1.2.3.4:5","nat_type":"sym"},"stun_server":"s"})"},
      {R"({"dark_forest_token":"t"})", "missing field `encrypted_beacon`"},
      {R"({"encrypted_beacon":"b"})", "missing field `dark_forest_token`"},
      {R"({"encrypted_beacon":"b","dark_forest_token":"t","connection_info":{"stun_results":{"public_addr":"a"}}})",
       "missing field `nat_type`"},
      {R"({"encrypted_beacon":"b","dark_forest_token":"t","connection_info":"c"})",
       R"(invalid type: string "c", expected struct PeerConnectionInfo)"},
      {R"({"encrypted_beacon":"b","dark_forest_token":"t","connection_info":{"relay_endpoint":5}})",
       "invalid type: integer `5`, expected a string"},
      {R"({"encrypted_beacon":"b","dark_forest_token":"t","connection_info":{"stun_results":{"public_addr":"a","nat_type":"n","public_addr":"b"}}})",
       "duplicate field `public_addr`"},
      {R"(["b","t",{"stun_results":{"public_addr":"a","nat_type":"n","nat_type":"m"}}])",
       "duplicate field `nat_type`"},
      {R"({"encrypted_beacon":"b","dark_forest_token":"t","encrypted_beacon":"c"})",
       "duplicate field `encrypted_beacon`"},
      {R"({"encrypted_beacon":"b","dark_forest_token":"t","other":1,"other":2})", "none"},
  };
  for (const Case& c : cases) {
    auto request = RendezvousPostRequest::from_document(document_of(c.body));
    std::string read;
    if (!request) {
      read = request.error().message;
    } else {
      EXPECT_EQ(request->encrypted_beacon, "b") << c.body;
      EXPECT_EQ(request->dark_forest_token, "t") << c.body;
      // The comparison is on text, so it also pins the order of writing, stun_results,
      // relay_endpoint, stun_server, whatever order the body used, and that absent members are
      // left out.
      read = request->connection_info ? request->connection_info->to_json() : "none";
    }
    EXPECT_EQ(read, c.read) << c.body;
  }
}

// A family "fam" whose runtime directory is private. Its beacon provider, "beacon-fam.sock",
// accepts every token but "forged", names the family after an "@" in the token (the provider
// decides the family), and hashes a text as "h:" followed by it.
class Rendezvous : public ::testing::Test {
 protected:
  void SetUp() override {
    env.unset_secure_channel_settings();
    env.unset("NEURAL_API_SOCKET");
    // Socket discovery would take the security vantle by name; the tests place their crypto
    // providers themselves.
    env.set("HALVEX_STRICT_DISCOVERY", "1");
    // Points the runtime directory at the test's own directory, where the providers are placed
    // with dir.file().
    env.set("HALVEX_SOCKET_DIR", dir.path().string());
    state->family_id = "fam";
    // The clock reads the fixture's member at each call, so a test moves the handlers' time by
    // assigning to `now`.
    state->clock = [this] { return now; };
  }

  // Not part of SetUp, because the lineage hash tests place their own providers and one of them
  // needs none at all.
  void start_beacon_provider() {
    providers.push_back(std::make_unique<ScriptedProvider>(
        io, dir.file("beacon-fam.sock"),
        [](const std::string& method, const boost::json::value& params) {
          if (method == "crypto.blake3_hash") {
            return reply_result({{"hash", "h:" + std::string(params.at("data").as_string())}});
          }
          const std::string token(params.at("ciphertext").as_string());
          // A refused token is still a successful reply on the wire, with "success" false in its
          // result; the handlers have to read that member to refuse with 403.
          if (token == "forged") return reply_result({{"success", false}});
          boost::json::object reply{{"success", true}, {"plaintext", "beacon"}};
          // "X@far" puts the caller into the family "far". A token without "@" gets a reply with
          // no family_id, and its beacon then lands in "fam", the state's own family.
          if (const auto at = token.find('@'); at != std::string::npos) {
            reply["family_id"] = token.substr(at + 1);
          }
          return reply_result(reply);
        }));
  }

  // The lineage hash the beacon provider gives `token` at the current time.
  std::string lineage(std::string_view token) const { return "h:" + hash_data(token, now); }

  // The body is pasted together without escaping, so tokens and beacons must hold no quotes or
  // backslashes. `connection_info` is raw JSON, and an empty string leaves the member out
  // altogether.
  HttpResponse post(const std::string& token, const std::string& beacon,
                    std::string connection_info = {}) {
    std::string body =
        R"({"encrypted_beacon":")" + beacon + R"(","dark_forest_token":")" + token + '"';
    if (!connection_info.empty()) body += R"(,"connection_info":)" + connection_info;
    body += '}';
    return test_support::run(io, rendezvous_beacon_handler(state, json_request(body)));
  }

  HttpResponse check(const std::string& token) {
    return test_support::run(
        io, rendezvous_check_handler(state,
                                     json_request(R"({"dark_forest_token":")" + token + R"("})")));
  }

  // Check requests are built here too, with the beacon path; that does no harm because the
  // handlers are called directly, without a router. The content type is needed, since a request
  // without it is answered with 415.
  static HttpRequest json_request(std::string body) {
    HttpRequest built = testing::request("POST", "/api/v1/rendezvous/beacon", std::move(body));
    built.headers.push_back({"content-type", "application/json"});
    return built;
  }

  // The beacons waiting in the family's slot, oldest first; none when it has no slot.
  std::optional<std::vector<std::string>> waiting(const std::string& family) const {
    // The beacons are copied out inside the callback, so the result holds no reference into the
    // table once the read is over.
    return state->slots.read(
        [&](const RendezvousSlots& slots) -> std::optional<std::vector<std::string>> {
          const auto slot = slots.find(family);
          if (slot == slots.end()) return std::nullopt;
          std::vector<std::string> beacons;
          for (const auto& entry : slot->second) beacons.push_back(entry.encrypted_beacon);
          return beacons;
        });
  }

  // Writes straight into the table, past the handler, so nothing is pruned, matched or hashed.
  // Entries go to the back of the slot, so a test has to plant the oldest first to keep the order
  // the handlers rely on.
  void plant(const std::string& beacon, const std::string& lineage_hash, std::uint64_t posted_at) {
    state->slots.write([&](RendezvousSlots& slots) {
      slots["fam"].push_back(WaitingBeacon{beacon, lineage_hash, "fam", std::nullopt, posted_at,
                                           posted_at + kRendezvousLifetimeSecs});
    });
  }

  test_support::TempDir dir;
  test_env::EnvScope env;
  boost::asio::io_context io;
  // Declared after `io`, and so destroyed before it: the providers are built on that context and
  // must not outlive it.
  std::vector<std::unique_ptr<ScriptedProvider>> providers;
  std::shared_ptr<RendezvousState> state = std::make_shared<RendezvousState>();
  // 17 seconds into a window, so a test can move 282 seconds ahead before the lineage hashes
  // change.
  std::uint64_t now = 300 * 5'000'000 + 17;
};

// A post that meets nobody waits; a post that meets another takes that beacon out of the slot and
// leaves its own there, which is why the first poster has to check to learn of the second.
TEST_F(Rendezvous, TwoPostersOfAFamilyMeetAndTheFirstFindsTheSecondByChecking) {
  start_beacon_provider();
  test_logs::LogCapture log{std::string(base::log_targets::kApiHandlersRendezvous)};
  const std::string stun =
      R"({"relay_endpoint":"relay:1","stun_results":{"public_addr":"1.2.3.4:5","nat_type":"full"}})";

  const HttpResponse first = post("A", "beacon-A", stun);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.header("content-type"), "application/json");
  // peers_waiting leaves out the beacon just posted: the reply says 0 although beacon-A is now in
  // the slot.
  EXPECT_EQ(first.body,
            R"({"accepted":true,"slot_id":")" + lineage("A") + R"(","peers_waiting":0})");
  EXPECT_EQ(waiting("fam"), std::vector<std::string>{"beacon-A"});
  EXPECT_TRUE(log.messages().empty());

  const HttpResponse second = post("B", "beacon-B");
  EXPECT_EQ(
      second.body,
      R"({"accepted":true,"slot_id":")" + lineage("B") +
          R"(","peer_beacon":"beacon-A","peer_connection_info":{"stun_results":{"public_addr":"1.2.3.4:5","nat_type":"full"},"relay_endpoint":"relay:1"},"peers_waiting":0})");
  // beacon-A was handed over and is gone, so a third poster could not be given it again.
  EXPECT_EQ(waiting("fam"), std::vector<std::string>{"beacon-B"});
  EXPECT_EQ(log.messages(), std::vector<std::string>{"🤝 Rendezvous matched! Lineage: fam..."});

  // B posted without connection info: the reply has no member for it.
  const HttpResponse found = check("A");
  EXPECT_EQ(found.status, 200);
  // A check counts the beacon it returns, hence 1 here, and it removes nothing, as the next line
  // shows.
  EXPECT_EQ(found.body, R"({"matched":true,"peer_beacon":"beacon-B","peers_waiting":1})");
  EXPECT_EQ(waiting("fam"), std::vector<std::string>{"beacon-B"});
}

TEST_F(Rendezvous, APosterSkipsItsOwnBeaconsAndTakesTheOldestOther) {
  start_beacon_provider();
  // beacon-A is the oldest but carries the poster's own hash, so the match falls on beacon-B. That
  // leaves beacon-A and beacon-C, the 2 in the reply, before beacon-A2 is added at the back.
  plant("beacon-A", lineage("A"), now - 10);
  plant("beacon-B", lineage("B"), now - 5);
  plant("beacon-C", lineage("C"), now - 1);
  const HttpResponse response = post("A", "beacon-A2");
  EXPECT_EQ(response.body, R"({"accepted":true,"slot_id":")" + lineage("A") +
                               R"(","peer_beacon":"beacon-B","peers_waiting":2})");
  EXPECT_EQ(waiting("fam"), (std::vector<std::string>{"beacon-A", "beacon-C", "beacon-A2"}));
}

TEST_F(Rendezvous, OneTokenKeepsItsHashWithinAWindowAndMatchesItselfAcrossOne) {
  start_beacon_provider();
  // 2398 / 300 is 7, and so is 2399 / 300; one second later, 2400 / 300 is 8.
  now = 300 * 7 + 298;
  EXPECT_EQ(post("T", "first").body,
            R"({"accepted":true,"slot_id":")" + lineage("T") + R"(","peers_waiting":0})");
  now += 1;  // 300·k + 299: the same window
  // The same hash marks "first" as the poster's own, so there is no match and both beacons wait.
  EXPECT_EQ(post("T", "second").body,
            R"({"accepted":true,"slot_id":")" + lineage("T") + R"(","peers_waiting":1})");
  EXPECT_EQ(waiting("fam"), (std::vector<std::string>{"first", "second"}));
  const std::string old_hash = lineage("T");
  now += 1;  // 300·(k + 1): a new window, a new hash
  ASSERT_NE(lineage("T"), old_hash);
  // A poster is recognised by its hash alone. In the new window "first" carries a foreign hash and
  // is handed back to the very token that posted it, while "second" stays as the one still
  // waiting.
  EXPECT_EQ(post("T", "third").body, R"({"accepted":true,"slot_id":")" + lineage("T") +
                                         R"(","peer_beacon":"first","peers_waiting":1})");
}

TEST_F(Rendezvous, ChecksSeeOnlyTheirFamilyAndEntriesLiveThreeHundredSeconds) {
  start_beacon_provider();
  EXPECT_EQ(check("A").body, R"({"matched":false,"peers_waiting":0})");
  const std::uint64_t posted = now;
  // A null relay_endpoint still makes a connection info record, though an empty one, so the
  // replies below carry "peer_connection_info":{} where a post without it would give no such
  // member.
  post("A", "beacon-A", R"({"relay_endpoint":null})");
  // The only waiting poster finds its own beacon.
  EXPECT_EQ(
      check("A").body,
      R"({"matched":true,"peer_beacon":"beacon-A","peer_connection_info":{},"peers_waiting":1})");
  // Another family sees nothing, and its post meets nobody.
  EXPECT_EQ(check("X@far").body, R"({"matched":false,"peers_waiting":0})");
  EXPECT_EQ(post("X@far", "beacon-X").body,
            R"({"accepted":true,"slot_id":")" + lineage("X@far") + R"(","peers_waiting":0})");
  EXPECT_EQ(waiting("far"), std::vector<std::string>{"beacon-X"});

  // The last second of the entry's life. The clock is now 17 + 299 = 316 seconds past the start of
  // the posting window, so A's hash has changed too, yet the check answers as before.
  now = posted + 299;
  EXPECT_EQ(
      check("A").body,
      R"({"matched":true,"peer_beacon":"beacon-A","peer_connection_info":{},"peers_waiting":1})");
  // The end is exclusive: an entry is gone once its full 300 seconds have passed.
  now = posted + 300;
  EXPECT_EQ(check("A").body, R"({"matched":false,"peers_waiting":0})");
  // Pruning removed the emptied slots of both families.
  EXPECT_EQ(waiting("fam"), std::nullopt);
  // Only family "fam" was checked at this time, so pruning goes over the whole table and not just
  // the caller's slot.
  EXPECT_EQ(waiting("far"), std::nullopt);
}

// Fixes the order of work in the handlers: the body is read first, then expired entries are
// pruned, then the token is judged. Where a request stops can be told from whether "expired" is
// still there.
TEST_F(Rendezvous, RefusalsTouchNoEntryAndUnreadableBodiesComeBeforePruning) {
  start_beacon_provider();
  // Posted exactly 300 seconds ago, so it expires at the current second and the first pruning
  // takes it.
  plant("expired", "h:old", now - 300);
  plant("fresh", "h:fresh", now);

  // An unreadable body is refused before pruning: the expired entry is still there.
  const HttpResponse unreadable = test_support::run(
      io, rendezvous_beacon_handler(state, json_request(R"({"dark_forest_token":"A"})")));
  EXPECT_EQ(unreadable.status, 422);
  // The missing field is reported where the object ends: the body is 25 characters long.
  EXPECT_EQ(unreadable.body,
            "Failed to deserialize the JSON body into the target type: missing field "
            "`encrypted_beacon` at line 1 column 25");
  // The body is one the check could read; what is missing is the content type, and that alone
  // gives 415.
  HttpRequest untyped =
      testing::request("POST", "/api/v1/rendezvous/check", R"({"dark_forest_token":"A"})");
  EXPECT_EQ(test_support::run(io, rendezvous_check_handler(state, untyped)).status, 415);
  EXPECT_EQ(waiting("fam"), (std::vector<std::string>{"expired", "fresh"}));

  // Both requests have run by the time the loop starts, so the slot looked at afterwards reflects
  // a refused post as well as a refused check.
  for (const HttpResponse& refused : {post("forged", "beacon-F"), check("forged")}) {
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.header("content-type"), "application/json");
    EXPECT_EQ(refused.body, "{}");
  }
  // Pruning ran; nothing was added.
  EXPECT_EQ(waiting("fam"), std::vector<std::string>{"fresh"});
}

TEST_F(Rendezvous, TheMatchLineShowsEightBytesOfTheFamilyWithoutSplittingACharacter) {
  start_beacon_provider();
  test_logs::LogCapture log{std::string(base::log_targets::kApiHandlersRendezvous)};
  // "abcdefg" takes seven bytes, so a cut after the eighth would leave half of the "é". The log
  // line drops the character whole and shows seven bytes.
  const std::string family = "abcdefg\xc3\xa9-long";  // "é" spans the eighth and ninth bytes
  // The "@" makes the provider name the long family for both tokens, so the two posts share a slot
  // and match.
  post("A@" + family, "beacon-A");
  const HttpResponse matched = post("B@" + family, "beacon-B");
  EXPECT_EQ(matched.status, 200);
  EXPECT_NE(matched.body.find(R"("peer_beacon":"beacon-A")"), std::string::npos) << matched.body;
  EXPECT_EQ(log.messages(),
            std::vector<std::string>{"🤝 Rendezvous matched! Lineage: abcdefg..."});
}

// The lineage hash on its own, with the family's providers placed by each test.
class LineageHash : public Rendezvous {
 protected:
  // Calls the hash function without a handler and hands it `now` directly, so the state's clock
  // plays no part.
  std::string compute(std::string token) {
    return test_support::run(io, compute_lineage_hash(*state, std::move(token), now));
  }

  // The socket's name decides which step can find the provider: the Neural API path set in the
  // state, "crypto.sock" for discovery, or "-fam.sock" for the scan. It gives the same result to
  // every method. The reference stays good as more providers are added, because the vector holds
  // pointers.
  ScriptedProvider& provider(const std::string& name, boost::json::value hash_result) {
    providers.push_back(std::make_unique<ScriptedProvider>(
        io, dir.file(name), [hash_result](const std::string&, const boost::json::value&) {
          return reply_result(hash_result);
        }));
    return *providers.back();
  }
};

TEST_F(LineageHash, TheNeuralApiAnswersFirst) {
  // With this path set, the Neural API is asked before anything else; the tests that leave it out
  // start at discovery.
  state->neural_api_socket = dir.file("neural-api-fam.sock");
  auto& neural_api = provider("neural-api-fam.sock", {{"hash", "from-neural-api"}});
  auto& crypto = provider("crypto.sock", {{"hash", "from-discovery"}});
  auto& scanned = provider("a-fam.sock", {{"hash", "from-scan"}});
  EXPECT_EQ(compute("tok"), "from-neural-api");
  ASSERT_EQ(neural_api.calls().size(), 1u);
  EXPECT_EQ(neural_api.calls()[0].method, "neural_api.route_to_vantle");
  // The Neural API is not asked for the hash directly: the call is wrapped as a capability, a
  // method and inner params for it to route.
  EXPECT_EQ(
      neural_api.calls()[0].params,
      json::read(R"({"capability":"crypto","method":"crypto.blake3_hash","params":{"data":")" +
                 hash_data("tok", now) + R"("}})")
          .value());
  // One usable hash ends the search, so the later providers see no call at all.
  EXPECT_TRUE(crypto.calls().empty());
  EXPECT_TRUE(scanned.calls().empty());
}

TEST_F(LineageHash, AnswersWithoutAStringHashGoOnToDiscoveryThenToTheScan) {
  struct Case {
    boost::json::value neural_api;
    boost::json::value discovered;
    std::string hash;
  };
  // The unusable answers are a result without "hash", a "hash" that is a number, a result that is
  // a bare string, and a null "hash". Each sends the search on to the next step instead of failing
  // it.
  const Case cases[] = {
      {boost::json::object{{"digest", "x"}}, boost::json::object{{"hash", "from-discovery"}},
       "from-discovery"},
      {boost::json::object{{"hash", 5}}, boost::json::object{{"hash", "from-discovery"}},
       "from-discovery"},
      {boost::json::value("hash"), boost::json::object{{"hash", nullptr}}, "from-scan"},
  };
  for (const Case& c : cases) {
    // A new directory for each row keeps the sockets of one row out of the next. It is declared
    // before the providers, so they are gone before it is.
    test_support::TempDir case_dir;
    env.set("HALVEX_SOCKET_DIR", case_dir.path().string());
    state->neural_api_socket = case_dir.file("neural-api-fam.sock");
    ScriptedProvider neural_api(
        io, case_dir.file("neural-api-fam.sock"),
        [&](const std::string&, const boost::json::value&) { return reply_result(c.neural_api); });
    ScriptedProvider crypto(
        io, case_dir.file("crypto.sock"),
        [&](const std::string&, const boost::json::value&) { return reply_result(c.discovered); });
    ScriptedProvider scanned(io, case_dir.file("a-fam.sock"),
                             [](const std::string&, const boost::json::value&) {
                               return reply_result({{"hash", "from-scan"}});
                             });
    EXPECT_EQ(compute("tok"), c.hash) << c.hash;
    // An unusable answer is not asked for again: one call, then the next step.
    EXPECT_EQ(neural_api.calls().size(), 1u);
    ASSERT_EQ(crypto.methods(), std::vector<std::string>{"crypto.blake3_hash"});
    EXPECT_EQ(crypto.calls()[0].params,
              json::read(R"({"data":")" + hash_data("tok", now) + R"("})").value());
    // The scan's provider is reached only in the row where discovery fails to give a hash as well.
    EXPECT_EQ(scanned.calls().size(), c.hash == "from-scan" ? 1u : 0u);
  }
}

// The providers are placed out of order on purpose; the scan goes by file name. "a-fam.sock"
// answers null and is passed over, "b-fam.sock" gives the hash, and "c-fam.sock" is never asked.
// "a-other.sock" belongs to another family, so its name rules it out.
TEST_F(LineageHash, TheScanGoesInOrderPastTheNeuralApiAndStopsAtTheFirstHash) {
  auto& neural_api = provider("neural-api-fam.sock", {{"hash", "never"}});
  auto& b = provider("b-fam.sock", {{"hash", "from-b"}});
  auto& a = provider("a-fam.sock", {{"hash", nullptr}});
  auto& c = provider("c-fam.sock", {{"hash", "from-c"}});
  auto& other = provider("a-other.sock", {{"hash", "from-other"}});
  EXPECT_EQ(compute("tok"), "from-b");
  EXPECT_EQ(a.methods(), std::vector<std::string>{"crypto.blake3_hash"});
  EXPECT_EQ(b.methods(), std::vector<std::string>{"crypto.blake3_hash"});
  EXPECT_TRUE(c.calls().empty());
  EXPECT_TRUE(other.calls().empty());
  // Socket discovery may ask the family's Neural API where a crypto provider is, but the scan
  // never takes it for one.
  for (const std::string& method : neural_api.methods()) EXPECT_NE(method, "crypto.blake3_hash");
}

TEST_F(LineageHash, WithoutAProviderTheHashIsTheTime) {
  // A file that only looks like a family socket answers nothing.
  std::ofstream(dir.file("a-fam.sock")) << "not a socket";
  // The fallback uses the whole time in seconds and not the window, so two calls one second apart
  // give different hashes even within the same 300 seconds.
  now = 1'700'000'000;
  EXPECT_EQ(compute("tok"), "anon-1700000000");
  now += 1;
  EXPECT_EQ(compute("tok"), "anon-1700000001");
}

TEST_F(LineageHash, TheWindowIsTheTimeDividedByThreeHundred) {
  // The provider hands back what it was given to hash.
  ScriptedProvider echo(io, dir.file("a-fam.sock"),
                        [](const std::string&, const boost::json::value& params) {
                          // Echoing the data makes the returned hash the exact text sent, so the
                          // test can see the window number inside it.
                          return reply_result({{"hash", params.at("data")}});
                        });
  struct Case {
    std::uint64_t now;
    std::string data;  // base64 of "tok:{now / 300}"
  };
  // Both edges of a window: 1200 and 1499 divide to 4, 1500 to 5, and time 0 gives window 0.
  for (const Case& c : {Case{300 * 4, "dG9rOjQ="}, Case{300 * 4 + 299, "dG9rOjQ="},
                        Case{300 * 4 + 300, "dG9rOjU="}, Case{0, "dG9rOjA="}}) {
    now = c.now;
    EXPECT_EQ(compute("tok"), c.data) << c.now;
  }
}

}  // namespace
}  // namespace halvex::api
