// The capability catalogue and the capability discovery: from the socket directory (standalone,
// or when the discovery fails) and from the API state's discovery (live), byte for byte.

#include "servers/api/handlers/capabilities.hpp"

#include "api_test_support.hpp"
#include "base/json/read.hpp"
#include "base/log_targets.hpp"
#include "scripted_discovery.hpp"
#include "support/env_scope.hpp"
#include "support/io_run.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace halvex::api::capabilities_tests {
namespace {

namespace sd = core::socket_discovery;
using Strings = std::vector<std::string>;
using testing::AnsweringDiscovery;
using testing::discovered;

// A socket directory holding ferrox-abc.sock, lyrion.sock and notes.txt, named by
// HALVEX_SOCKET_DIR while the fixture lives. The scan reads names only, so plain files do.
class SocketDirectory {
 public:
  // The three names cover the cases the tests build on: ferrox-abc.sock provides both crypto and
  // security, lyrion.sock is listed under its own file name, and notes.txt must not show up.
  SocketDirectory() {
    env_.set("HALVEX_SOCKET_DIR", dir_.path().string());
    for (const char* name : {"ferrox-abc.sock", "lyrion.sock", "notes.txt"}) add(name);
  }
  // The temporary stream creates an empty file and closes it in the same statement, so the file is
  // there before the next scan.
  void add(const std::string& name) { std::ofstream(dir_.file(name)) << ""; }
  std::string file(const std::string& name) const { return dir_.file(name); }

 private:
  test_support::TempDir dir_;
  test_env::EnvScope env_;
};

// Calls the handler directly, without a server or route matching, on an io_context that lives for
// this one request. Whatever a test sees therefore comes from the handler and the state it was
// given.
HttpResponse serve(RouteHandler handler, ApiStateHandle state, HttpRequest request) {
  boost::asio::io_context io;
  return test_support::run(io, handler(RouteCall{std::move(state), std::move(request), {}}));
}

// The query is appended as written, so it has to bring its own "?" and any percent-encoding.
HttpResponse list(ApiStateHandle state, const std::string& query = "") {
  return serve(&list_capabilities_handler, std::move(state),
               testing::request("GET", "/api/v1/capabilities" + query));
}

HttpResponse discover(ApiStateHandle state, std::string body,
                      std::string content_type = "application/json") {
  HttpRequest request = testing::request("POST", "/api/v1/capabilities/discover", std::move(body));
  // An empty content type leaves the header out altogether, which is how the refusal tests send a
  // request without one.
  if (!content_type.empty()) request.headers.push_back({"Content-Type", content_type});
  return serve(&discover_capability_handler, std::move(state), std::move(request));
}

// The discovery in this state knows no vantles, so any provider in a standalone answer must have
// come from the socket directory.
ApiStateHandle standalone() {
  return testing::state_with(
      std::make_shared<AnsweringDiscovery>(std::vector<sd::DiscoveredVantle>{}), true);
}

// The answer is either a list of vantles or an error. The error form drives the fallback tests.
ApiStateHandle live(AnsweringDiscovery::Answer answer) {
  return testing::state_with(std::make_shared<AnsweringDiscovery>(std::move(answer)), false);
}

// Builds the exact JSON expected for a provider found by its socket: health is "unknown" and
// trust_level is 1, since a file name tells nothing more. The values are pasted in without
// escaping, so they must not contain quotes or backslashes.
std::string socket_provider(const std::string& id, const std::string& name,
                            const std::string& path) {
  return R"({"vantle_id":")" + id + R"(","vantle_name":")" + name + R"(","endpoint":"unix://)" +
         path + R"(","health":"unknown","trust_level":1})";
}

// One socket can stand behind several capabilities: ferrox appears under crypto and again under
// security. The count is that of capabilities, so it is 3 with two sockets.
TEST(CapabilityListing, StandaloneFromTheSocketDirectorySortedAndFiltered) {
  SocketDirectory sockets;
  const std::string ferrox =
      socket_provider("ferrox-abc", "ferrox", sockets.file("ferrox-abc.sock"));
  const std::string lyrion = socket_provider("lyrion", "lyrion.sock", sockets.file("lyrion.sock"));
  const HttpResponse all = list(standalone());
  EXPECT_EQ(all.status, 200u);
  EXPECT_EQ(all.header("content-type"), "application/json");
  // Compared as text, so the order of the members, the explicit null description and the sorting
  // by name are all part of what is checked.
  EXPECT_EQ(all.body, R"({"capabilities":[{"name":"crypto","description":null,"providers":[)" +
                          ferrox + R"(]},{"name":"lyrion.sock","description":null,"providers":[)" +
                          lyrion + R"(]},{"name":"security","description":null,"providers":[)" +
                          ferrox + R"(]}],"count":3})");

  // The filter is a case-sensitive substring test on the name: "o" keeps crypto and lyrion.sock
  // but not security, and "Sec" keeps nothing. An empty filter keeps everything. In "s%65c" the
  // escape decodes to "e", giving "sec", and the unknown parameter is ignored.
  const std::pair<const char*, Strings> filters[] = {
      {"?filter=sec", {"security"}},
      {"?filter=", {"crypto", "lyrion.sock", "security"}},
      {"?filter=Sec", {}},
      {"?filter=o", {"crypto", "lyrion.sock"}},
      {"?filter=s%65c&other=1", {"security"}},
  };
  for (const auto& [query, names] : filters) {
    const HttpResponse filtered = list(standalone(), query);
    auto body = json::read(filtered.body);
    ASSERT_TRUE(body) << filtered.body;
    Strings got;
    for (const auto& entry : body->as_object().at("capabilities").as_array()) {
      got.emplace_back(entry.as_object().at("name").as_string());
    }
    EXPECT_EQ(got, names) << query;
    // The count follows the filtered list, not the full catalogue.
    EXPECT_EQ(body->as_object().at("count"), names.size()) << query;
  }

  // A repeated filter is refused, with a plain-text message instead of JSON, rather than one of
  // the two values being picked.
  const HttpResponse refused = list(standalone(), "?filter=a&filter=b");
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(refused.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(refused.body, "Failed to deserialize query string: duplicate field `filter`");
}

TEST(CapabilityListing, WhichSocketNamesStandForAVantle) {
  SocketDirectory sockets;
  // No extension, a leading "-", a Neural API server: nothing. The extension's letter case does
  // not matter; the id loses every trailing ".sock", the name keeps the whole file name.
  for (const char* name :
       {".sock", "-a.sock", "neural-api-f.sock", "A.SOCK", "a.sock.sock", "corlath-x.SoCk"}) {
    sockets.add(name);
  }
  // A socket of another user is not this gate's vantle.
  if (::geteuid() == 0) {
    // Giving a file to another user needs root, so this step is left out for ordinary users. The
    // expected list below has no entry for vimble and thus holds in both situations.
    sockets.add("vimble-x.sock");
    ASSERT_EQ(::chown(sockets.file("vimble-x.sock").c_str(), 65534, 65534), 0);
  }
  // Reduces each entry to its name and its "id/name" pairs, which keeps the expected table
  // readable while still checking order.
  std::vector<std::pair<std::string, Strings>> got;
  for (const auto& entry : capabilities_from_sockets(std::nullopt)) {
    Strings providers;
    for (const auto& provider : entry.providers) {
      providers.push_back(provider.vantle_id + "/" + provider.vantle_name);
    }
    got.emplace_back(entry.name, providers);
  }
  // "a.sock.sock" has id "a" after both endings are removed, but keeps its full name.
  // "corlath-x.SoCk" is accepted as a socket, yet its id keeps the ending because only the
  // lower-case form is stripped. "A.SOCK" comes first since upper-case letters sort before
  // lower-case ones.
  const std::vector<std::pair<std::string, Strings>> expected = {
      {"A.SOCK", {"A.SOCK/A.SOCK"}},       {"a.sock.sock", {"a/a.sock.sock"}},
      {"crypto", {"ferrox-abc/ferrox"}},   {"lyrion.sock", {"lyrion/lyrion.sock"}},
      {"security", {"ferrox-abc/ferrox"}}, {"storage", {"corlath-x.SoCk/corlath"}},
  };
  EXPECT_EQ(got, expected);
}

TEST(CapabilityListing, LiveFromTheDiscoveryOrTheSocketsWhenItFails) {
  SocketDirectory sockets;
  // The second vantle lists crypto twice and has no family, which gives the duplicate and the
  // lower trust level expected below.
  const auto state = live(std::vector{
      discovered("a", {"crypto", "security"}, "fam"),
      discovered("b", {"crypto", "crypto"}, std::nullopt, sd::VantleHealth::Degraded),
  });
  const std::string a =
      R"({"vantle_id":"a","vantle_name":"a-name","endpoint":"unix:///run/a.sock","health":"healthy","trust_level":3})";
  const std::string b =
      R"({"vantle_id":"b","vantle_name":"b-name","endpoint":"unix:///run/b.sock","health":"degraded","trust_level":1})";
  // The listing does not remove duplicates: b appears twice under crypto because it announced the
  // capability twice. A discovery request, by contrast, names each vantle once.
  EXPECT_EQ(list(state).body,
            R"({"capabilities":[{"name":"crypto","description":null,"providers":[)" + a + "," + b +
                "," + b + R"(]},{"name":"security","description":null,"providers":[)" + a +
                R"(]}],"count":2})");
  EXPECT_EQ(list(state, "?filter=sec").body,
            R"({"capabilities":[{"name":"security","description":null,"providers":[)" + a +
                R"(]}],"count":1})");

  test_logs::LogCapture logs(std::string(base::log_targets::kApiHandlersCapabilities));
  const auto failing = live(sd::DiscoveryClientError::Network{"down"});
  // The failing discovery must yield the same bytes as the standalone mode, as both read the same
  // socket directory. The filter has to apply on this path too, which the last comparison checks.
  EXPECT_EQ(list(failing).body, list(standalone()).body);
  EXPECT_TRUE(logs.has(spdlog::level::warn,
                       "   Discovery failed: Network error: down, using standalone fallback"));
  EXPECT_EQ(list(failing, "?filter=sec").body, list(standalone(), "?filter=sec").body);
}

TEST(CapabilityDiscovery, ExactOrDottedPrefixMatchOncePerVantle) {
  // Vantle b matches "crypto" in two ways, and d has an empty capability beside one that starts
  // with a dot, so both could be listed twice if matches were not merged per vantle.
  const auto state = live(std::vector{
      discovered("a", {"crypto"}),
      discovered("b", {"crypto.sign", "crypto"}, "fam"),
      discovered("c", {"cryptography"}),
      discovered("d", {"", ".x"}),
  });
  // "crypto" finds a by equality and b by equality and by "crypto.sign", listed once. It does not
  // find c, because "cryptography" goes on with a letter and not a dot. The match runs one way:
  // asking for "crypto.sign" does not bring up a, which offers only "crypto".
  const std::pair<const char*, Strings> cases[] = {
      {"crypto", {"a", "b"}}, {"crypto.sign", {"b"}}, {"cryptography", {"c"}}, {"", {"d"}},
      {"crypt", {}},
  };
  for (const auto& [capability, ids] : cases) {
    const HttpResponse response =
        discover(state, R"({"capability":")" + std::string(capability) + R"("})");
    EXPECT_EQ(response.status, 200u) << capability;
    auto body = json::read(response.body);
    ASSERT_TRUE(body) << response.body;
    const auto& object = body->as_object();
    Strings keys;
    for (const auto& member : object) keys.emplace_back(member.key());
    // The keys are collected in the order they stand in the body, so this fixes their order as
    // well as their names.
    EXPECT_EQ(keys, (Strings{"capability", "providers", "count"}));
    EXPECT_EQ(object.at("capability"), capability);
    Strings got;
    for (const auto& provider : object.at("providers").as_array()) {
      got.emplace_back(provider.as_object().at("vantle_id").as_string());
    }
    EXPECT_EQ(got, ids) << capability;
    EXPECT_EQ(object.at("count"), ids.size());
  }
  // A one-element array is accepted in place of an object, its element taken as the capability.
  EXPECT_EQ(discover(state, R"(["crypto.sign"])").body,
            R"({"capability":"crypto.sign","providers":[{"vantle_id":"b","vantle_name":"b-name",)"
            R"("endpoint":"unix:///run/b.sock","health":"healthy","trust_level":3}],"count":1})");
}

TEST(CapabilityDiscovery, StandaloneAndFallbackFromTheSockets) {
  SocketDirectory sockets;
  const std::string ferrox =
      socket_provider("ferrox-abc", "ferrox", sockets.file("ferrox-abc.sock"));
  // Unknown members are ignored, even when repeated. A repeated capability is a different matter
  // and is refused with 422 in BodiesThatDoNotFitAreRefused.
  EXPECT_EQ(discover(standalone(), R"({"extra":1,"extra":2,"capability":"security"})").body,
            R"({"capability":"security","providers":[)" + ferrox + R"(],"count":1})");
  // The entry "lyrion.sock" is "lyrion" and a dotted suffix.
  const std::string lyrion = socket_provider("lyrion", "lyrion.sock", sockets.file("lyrion.sock"));
  EXPECT_EQ(discover(standalone(), R"({"capability":"lyrion"})").body,
            R"({"capability":"lyrion","providers":[)" + lyrion + R"(],"count":1})");
  // "secur" would match security as a listing filter, but discovery needs the whole name or a
  // prefix ending at a dot. No match is an empty list with count 0, not an error.
  EXPECT_EQ(discover(standalone(), R"({"capability":"secur"})").body,
            R"({"capability":"secur","providers":[],"count":0})");

  test_logs::LogCapture logs(std::string(base::log_targets::kApiHandlersCapabilities));
  const auto failing = live(sd::DiscoveryClientError::Network{"down"});
  // The last name, "c", matches no entry, so the fallback is compared for an empty answer as well
  // as for found providers.
  for (const char* capability : {"crypto", "lyrion.sock", "c"}) {
    const std::string body = R"({"capability":")" + std::string(capability) + R"("})";
    EXPECT_EQ(discover(failing, body).body, discover(standalone(), body).body) << capability;
  }
  EXPECT_TRUE(logs.has(spdlog::level::warn,
                       "   Discovery failed: Network error: down, using standalone fallback"));
}

// The three statuses separate three stages: 415 when the content type is missing or wrong, 400
// when the body is not valid JSON, and 422 when it is valid JSON of the wrong shape.
TEST(CapabilityDiscovery, BodiesThatDoNotFitAreRefused) {
  const auto state = live(std::vector<sd::DiscoveredVantle>{});
  struct Case {
    std::string body;
    std::string content_type;
    unsigned status;
    std::string prefix;
  };
  const std::string does_not_fit = "Failed to deserialize the JSON body into the target type: ";
  // In the two messages with a position it is that of the closing brace: column 2 in "{}", and
  // column 35 in the 35-character body with the repeated field. Where the expected text ends after
  // "target type: ", the detail that follows is left open.
  const Case cases[] = {
      {R"({"capability":"x"})", "", 415, "Expected request with `Content-Type: application/json`"},
      {R"({"capability":"x"})", "text/plain", 415,
       "Expected request with `Content-Type: application/json`"},
      {R"({"capability":)", "application/json", 400, "Failed to parse the request body as JSON: "},
      {"{}", "application/json", 422,
       does_not_fit + "missing field `capability` at line 1 column 2"},
      {R"({"capability":"a","capability":"b"})", "application/json", 422,
       does_not_fit + "duplicate field `capability` at line 1 column 35"},
      {R"({"capability":1})", "application/json", 422, does_not_fit},
      {R"({"capability":null})", "application/json", 422, does_not_fit},
      {R"(["a","b"])", "application/json", 422, does_not_fit},
      {R"("crypto")", "application/json", 422, does_not_fit},
  };
  for (const auto& c : cases) {
    const HttpResponse response = discover(state, c.body, c.content_type);
    EXPECT_EQ(response.status, c.status) << c.body;
    EXPECT_EQ(response.header("content-type"), "text/plain; charset=utf-8") << c.body;
    // Only the beginning is compared, so the wording of the parser's own detail can change without
    // breaking the test.
    EXPECT_TRUE(response.body.starts_with(c.prefix)) << c.body << " -> " << response.body;
  }
}

}  // namespace
}  // namespace halvex::api::capabilities_tests
