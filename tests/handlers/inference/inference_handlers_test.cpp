// The inference handlers against a real router and stand-in vantles on the test's own sockets:
// remote gates scripted for "compute.capabilities" and "capability.call", providers for the
// forwarded methods, and a local "ai" provider.

#include "handlers/inference/inference_handlers.hpp"

#include "base/json/read.hpp"
#include "core/socket_discovery/capability_domains.hpp"
#include "routing/capability_call/isolated_environment.hpp"
#include "routing/learned_routing/perceptron.hpp"
#include "routing/learned_routing/weight_store.hpp"
#include "routing/neural_router/registry_bound.hpp"
#include "support/env_scope.hpp"
#include "support/io_run.hpp"
#include "support/log_capture.hpp"
#include "support/registered_texts.hpp"
#include "support/standin_process.hpp"
#include "support/temp_dir.hpp"
#include "types/registry_records.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::inference_handlers {
namespace {

namespace bj = boost::json;
using test_logs::LogCapture;
using test_support::run;

// The captures in the tests below attach to this logger name, so they see the handlers' own lines
// and their exact wording, leading spaces included.
constexpr const char* kInferenceLog = "halvex_atomic_deploy::handlers::inference";

// Takes the value without looking at the error, so it is meant for texts the tests write
// themselves.
bj::value parse(std::string_view text) { return halvex::json::read(text).value(); }

using Handler = boost::asio::awaitable<base::Result<bj::value>> (*)(const InferenceHandler&,
                                                                    bj::value);

// The marker list is searched in its own order, not by longest match or by position in the name.
// "Llama-2-13B-Chat" holds both "13b" and "3b" once lower-cased and must give 10, not the 3 that
// "phi-3b" gets. Reordering the markers changes these answers.
TEST(EstimateModelVram, FirstMarkerOfTheLowerCasedNameWins) {
  // A name without a marker needs 0 GB, which the scheduler treats as a requirement that any gate
  // meets. "qwen-72b" and "llama-405b" belong here too: their size is not derived from the number,
  // so a large model without its own marker counts as undemanding.
  const std::pair<std::string_view, double> cases[] = {
      {"Llama-2-13B-Chat", 10},    // "13b" before "3b"
      {"mixtral-8x7b", 6},         // "7b" before "8b"
      {"deepseek-coder-33b", 20},  // "33b" before "3b"
      {"tinyllama-1.1b", 3},
      {"gemini-pro", 4},  // "mini" inside
      {"llama-70b-small", 40},
      {"LLAMA-65B", 40},
      {"yi-34b", 20},
      {"qwen-14b", 10},
      {"phi-3b", 3},
      {"whisper-large", 24},
      {"qwen-72b", 0},
      {"llama-405b", 0},
      {"default", 0},
      {"", 0},
      // Full lower-casing: the dotted capital I becomes "i" and a combining dot, which ends "mini".
      {"MIN\xC4\xB0", 4},
  };
  for (const auto& [model, need] : cases) {
    EXPECT_EQ(estimate_model_vram_gb(model), need) << model;
  }
}

// A member of the wrong type is dropped on its own and does not fail the reply. A gate that sends
// "24" as a string still counts as having answered, only without a known memory size.
TEST(ReadGateCompute, TakesOnlyTheMembersOfTheirOwnForm) {
  // The two optionals tell "not given" from a given value. The availability flag has no such third
  // state: whatever is not a JSON boolean leaves it true.
  struct Case {
    std::string_view reply;
    std::optional<double> vram_gb;
    std::optional<std::string> gpu_model;
    bool available;
  };
  // Signed, unsigned and fractional numbers are all accepted as memory. 18446744073709551615 is
  // 2^64 - 1, too large for a signed 64-bit integer, so it is parsed as an unsigned one. As a
  // double it rounds to 2^64, and the expected literal rounds the same way, so the exact
  // comparison holds.
  const Case cases[] = {
      {R"({"vram_gb": 24, "gpu_model": "RTX 4090", "available": true})", 24.0, "RTX 4090", true},
      {R"({"vram_gb": 47.5})", 47.5, std::nullopt, true},
      {R"({"vram_gb": -1, "extra": 1})", -1.0, std::nullopt, true},
      {R"({"vram_gb": 18446744073709551615})", 18446744073709551615.0, std::nullopt, true},
      {R"({"vram_gb": "24", "gpu_model": 7})", std::nullopt, std::nullopt, true},
      {R"({"available": false})", std::nullopt, std::nullopt, false},
      {R"({"available": "no", "VRAM_GB": 24})", std::nullopt, std::nullopt, true},
      {R"("A100")", std::nullopt, std::nullopt, true},
      {R"([{"vram_gb": 24}])", std::nullopt, std::nullopt, true},
      {"12", std::nullopt, std::nullopt, true},
  };
  for (const Case& c : cases) {
    // The gate name and endpoint come from the caller, not from the reply, so they must arrive
    // unchanged even when the reply is a string, an array or a bare number.
    EXPECT_EQ(read_gate_compute("g", "unix:///g.sock", parse(c.reply)),
              (GateComputeInfo{"g", "unix:///g.sock", c.vram_gb, c.gpu_model, c.available}))
        << c.reply;
  }
}

// Fraction digits come in groups of three: none for a whole second, then three, six or nine. 120
// ms is written as ".120" and not ".12", while 7 µs needs six digits and 1 ns needs nine.
TEST(InferenceProviderRows, WriteTheEndpointAsUriAndTheTimeWithTheFewestFractionDigits) {
  using namespace std::chrono;
  // A whole second as the common base, so that the part each case adds is exactly the fraction its
  // row must show.
  const base::UtcTime second = sys_days(year(2026) / 1 / 2) + hours(3) + minutes(4) + seconds(5);
  struct Case {
    types::InferenceProvider provider;
    std::string_view row;
  };
  // The cases also fix what is left alone and what is normalised. A repeated capability stays
  // repeated and an empty name stays empty, but "h:9" gains its tcp scheme and an http endpoint
  // without a path gains "/jsonrpc".
  const Case cases[] = {
      {{"a", types::UnixSocket{"/run/a.sock"}, {"complete", "complete"}, second, true},
       R"({"capabilities":["complete","complete"],"endpoint":"unix:///run/a.sock",)"
       R"("healthy":true,"name":"a","registered_at":"2026-01-02T03:04:05+00:00"})"},
      {{"", *types::TransportEndpoint::parse("h:9"), {}, second + milliseconds(120), true},
       R"({"capabilities":[],"endpoint":"tcp://h:9","healthy":true,"name":"",)"
       R"("registered_at":"2026-01-02T03:04:05.120+00:00"})"},
      {{"c", *types::TransportEndpoint::parse("@abs"), {"embed"}, second + microseconds(7), false},
       R"({"capabilities":["embed"],"endpoint":"abstract://@abs","healthy":false,"name":"c",)"
       R"("registered_at":"2026-01-02T03:04:05.000007+00:00"})"},
      {{"d",
        *types::TransportEndpoint::parse("http://h:80"),
        {"models"},
        second + nanoseconds(1),
        true},
       R"({"capabilities":["models"],"endpoint":"http://h:80/jsonrpc","healthy":true,"name":"d",)"
       R"("registered_at":"2026-01-02T03:04:05.000000001+00:00"})"},
  };
  std::vector<types::InferenceProvider> list;
  for (const Case& c : cases) list.push_back(c.provider);
  const auto rows = types::inference_provider_rows(list);
  ASSERT_EQ(rows.size(), std::size(cases));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Comparing serialized text also pins the member order, which a comparison of JSON objects
    // would ignore.
    EXPECT_EQ(bj::serialize(rows[i]), cases[i].row);
  }
}

// A router on an empty registry whose socket directories and home lie in the test's directory,
// so that discovery finds nothing the test did not register.
class InferenceHandlers : public ::testing::Test {
 protected:
  // The order matters. Earlier registrations are cleared and the environment is redirected before
  // the router is created, so that the router starts from the isolated settings. The process id in
  // the name keeps test processes running side by side apart.
  InferenceHandlers() {
    core::socket_discovery::capability_domains_testing::clear_registrations();
    const std::string unique = "inf" + std::to_string(::getpid());
    std::filesystem::create_directories(temp_.path() / "sockets");
    std::filesystem::create_directories(temp_.path() / "vantles");
    capability_call::isolate_router_environment(env_, temp_, unique, temp_.path() / "sockets");
    handler_.router = neural_router::NeuralRouter::create(
        unique, learned_routing::RoutingWeightStore::in_memory(),
        learned_routing::RoutingPerceptron());
    // With the rescan marked as done, a lookup of an unknown capability is answered from the
    // registry as the test filled it.
    handler_.router->mark_lazy_rescan_done();
  }

  std::string socket(std::string_view name) const {
    return (temp_.path() / "vantles" / name).string();
  }

  // A stand-in answering each method with the given result (or error object, when the value is
  // an object holding "error").
  test_support::ChildProcess standin(std::string_view name, std::string_view methods) {
    // The methods text must be a complete JSON object, since it is spliced in as the value of
    // "methods". Callers keep the returned process in a named variable or member for as long as
    // they expect answers from it.
    return test_support::start_standin(
        "corlath", socket(name),
        parse(std::string(R"({"methods": )") + std::string(methods) + "}"));
  }

  // Replaces the whole registry under one write. Without the reset, gates from an earlier loop
  // iteration would remain and could win the next scheduling case.
  void set_gates(const std::map<std::string, std::string>& gates) {
    handler_.gates->write([&](capability_call::GateRegistry& registry) {
      registry = {};
      for (const auto& [name, path] : gates) registry.insert(name, types::UnixSocket{path});
    });
  }

  // Drives the handler's coroutine to its end on the fixture's context before returning, so tests
  // can look at the list, the router or the log straight afterwards.
  base::Result<bj::value> ask(Handler handler, std::string_view params) {
    return run(io_, handler(handler_, parse(params)));
  }
  // A failure is recorded but does not stop the test, and the caller then gets a JSON null. The
  // error is read only when the expectation fails, because the streamed message is not evaluated
  // otherwise.
  bj::value ok(Handler handler, std::string_view params) {
    auto answer = ask(handler, params);
    EXPECT_TRUE(answer) << params << ": " << answer.error().full();
    return answer ? *answer : bj::value();
  }

  // Members are destroyed in reverse order, so the handler and its router go first, then the
  // context, then the directory, and the environment is restored last. Processes held by a derived
  // fixture or a test body go before any of these, while their socket directory still exists.
  test_env::EnvScope env_;
  test_support::TempDir temp_;
  boost::asio::io_context io_;
  InferenceHandler handler_;
};

TEST_F(InferenceHandlers, RegistrationChecksItsParamsAndReadsTheCapabilities) {
  // Parameters that are null get a message of their own, while other values that are not objects
  // fall through to the missing name. The name is checked before the endpoint, and a value of the
  // wrong type counts as missing.
  const std::pair<std::string_view, std::string_view> refused[] = {
      {"null", "Missing parameters"},
      {"[]", "Missing 'name' field"},
      {R"("x")", "Missing 'name' field"},
      {R"({"name": 5, "endpoint": "/a.sock"})", "Missing 'name' field"},
      {R"({"name": "a"})", "Missing 'endpoint' field"},
      {R"({"name": "a", "endpoint": 5})", "Missing 'endpoint' field"},
  };
  for (const auto& [params, message] : refused) {
    const auto answer = ask(handle_inference_register_provider, params);
    ASSERT_FALSE(answer) << params;
    EXPECT_EQ(answer.error().message(), message) << params;
  }
  // None of the refusals above may leave a partial entry behind.
  EXPECT_EQ(ok(handle_inference_providers, "null"), parse(R"({"count": 0, "providers": []})"));

  struct Case {
    std::string_view params;
    std::string_view answer;    // serialized, so the member order shows
    std::string_view endpoint;  // as listed
  };
  // Capabilities that are absent or not an array give the three default operations, whereas an
  // empty array is respected and stays empty. Entries that are not strings are skipped, so
  // ["complete", 7, "embed"] keeps two. Empty names and endpoints are accepted, because only
  // presence and type are checked.
  const Case cases[] = {
      {R"({"name": "a", "endpoint": "/run/a.sock"})",
       R"({"capabilities":["complete","embed","models"],"endpoint":"/run/a.sock","name":"a",)"
       R"("registered":true})",
       "unix:///run/a.sock"},
      {R"({"name": "b", "endpoint": "bareword", "capabilities": ["complete", 7, "embed"]})",
       R"({"capabilities":["complete","embed"],"endpoint":"bareword","name":"b","registered":true})",
       "unix://bareword"},
      {R"({"name": "c", "endpoint": " h:9 ", "capabilities": []})",
       R"({"capabilities":[],"endpoint":" h:9 ","name":"c","registered":true})", "tcp://h:9"},
      {R"({"name": "", "endpoint": "", "capabilities": "complete", "x": 1})",
       R"({"capabilities":["complete","embed","models"],"endpoint":"","name":"","registered":true})",
       "unix://"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bj::serialize(ok(handle_inference_register_provider, c.params)), c.answer);
  }
  const auto listed = ok(handle_inference_providers, "{}").as_object();
  EXPECT_EQ(listed.at("count"), std::size(cases));
  const auto& rows = listed.at("providers").as_array();
  ASSERT_EQ(rows.size(), std::size(cases));
  // Rows are matched by index, so this also requires the listing to keep the order of
  // registration.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto registered = parse(cases[i].answer).as_object();
    EXPECT_EQ(rows[i].at("name"), registered.at("name"));
    EXPECT_EQ(rows[i].at("endpoint"), bj::value(cases[i].endpoint));
    EXPECT_EQ(rows[i].at("capabilities"), registered.at("capabilities"));
    EXPECT_EQ(rows[i].at("healthy"), true);
  }
  // Every registration is also the router's provider of "inference", whatever it declared.
  const auto providers = run(io_, handler_.router->providers_of("inference"));
  // The provider with an empty capability list is counted here as well. It is never picked for a
  // listed operation, but the router still knows it.
  ASSERT_TRUE(providers);
  EXPECT_EQ(providers->size(), std::size(cases));
}

TEST_F(InferenceHandlers, TheListIsBoundedButARegisteredNameMayAlwaysComeAgain) {
  // Filled directly: the bound is the list's, the refusal the handler's.
  for (std::size_t i = 0; i + 1 < kMaxInferenceProviders; ++i) {
    // The loop adds 1023 entries, "p0" to "p1022", leaving exactly one place. Checking each result
    // makes sure that the bound is reached by the handler's registration below and not earlier.
    ASSERT_EQ(handler_.providers->add({"p" + std::to_string(i), types::UnixSocket{"/p"}, {}, {}}),
              ProviderList::Registration::Added);
  }
  ok(handle_inference_register_provider, R"({"name": "last", "endpoint": "/last.sock"})");
  const auto full =
      ask(handle_inference_register_provider, R"({"name": "one-more", "endpoint": "/more.sock"})");
  // "last" took place 1024, so this new name is the first one over the bound.
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "Inference provider registry full: at most 1024 providers");
  // Refused before the router heard of it.
  const auto routed = run(io_, handler_.router->providers_of("inference"));
  ASSERT_TRUE(routed);
  // The one routed provider is "last". The directly filled entries never passed through the
  // handler, and a second entry here would mean that the refused name had reached the router.
  EXPECT_EQ(routed->size(), 1u);

  // A present name moves to the end; the count stays.
  ok(handle_inference_register_provider, R"({"name": "p0", "endpoint": "/again.sock"})");
  // Re-registering works on a full list because the name's old entry makes room for the new one.
  // "p0" leaves the front, "p1" becomes first, and the count stays at 1024.
  const auto listed = ok(handle_inference_providers, "null").as_object();
  EXPECT_EQ(listed.at("count"), kMaxInferenceProviders);
  const auto& rows = listed.at("providers").as_array();
  EXPECT_EQ(rows.front().at("name"), "p1");
  EXPECT_EQ(rows.back().at("name"), "p0");
  EXPECT_EQ(rows.back().at("endpoint"), "unix:///again.sock");
}

// A provider's record is bounded in size as the list is in count, and its registration with the
// router meets the router's registry bound: past either the registration is refused with nothing
// kept, and registrations within them go on.
TEST_F(InferenceHandlers, AProviderRecordIsBoundedInSizeAndMeetsTheRegistrysBound) {
  const std::string name = test_support::name_at_bound();
  const std::string path = test_support::path_at_bound();
  // Builds the JSON text of an array with the same entry repeated, with a comma before each entry
  // but the first: two times "c" gives ["c","c"]. The entry is not escaped, so it must not contain
  // quotes or backslashes.
  const auto capabilities = [&](std::size_t count, const std::string& each) {
    std::string list = "[";
    for (std::size_t i = 0; i < count; ++i) list += (i ? ",\"" : "\"") + each + "\"";
    return list + "]";
  };
  const auto& bytes = test_support::one_byte_too_long;
  // Each case exceeds one bound by the smallest step: one byte more on a name, path or capability,
  // or 65 entries where 64 are allowed. The last case puts the long entry second, so checking only
  // the first capability would not be enough. Doubled braces are literal ones for the formatter.
  const std::pair<std::string, std::string> refused[] = {
      {fmt::format(R"({{"name": "{}n", "endpoint": "/a.sock"}})", name),
       bytes("name", types::kMaxRegisteredNameBytes)},
      {fmt::format(R"({{"name": "a", "endpoint": "{}p"}})", path),
       bytes("endpoint", types::kMaxRegisteredEndpointBytes)},
      {fmt::format(R"({{"name": "a", "endpoint": "/a.sock", "capabilities": {}}})",
                   capabilities(kMaxProviderCapabilities + 1, "c")),
       "'capabilities' has 65 entries; at most 64 are accepted"},
      {fmt::format(R"({{"name": "a", "endpoint": "/a.sock", "capabilities": ["c", "{}c"]}})", name),
       bytes("capability", types::kMaxRegisteredNameBytes)},
  };
  for (const auto& [params, message] : refused) {
    const auto answer = ask(handle_inference_register_provider, params);
    ASSERT_FALSE(answer) << params;
    EXPECT_EQ(answer.error().message(), message);
  }
  EXPECT_EQ(ok(handle_inference_providers, "null"), parse(R"({"count": 0, "providers": []})"));

  // The largest accepted record has name, path, entry count and entry length all at their bounds
  // at once. It must pass, which shows that the limits are inclusive and are not added up into a
  // smaller total.
  ok(handle_inference_register_provider,
     fmt::format(R"({{"name": "{}", "endpoint": "{}", "capabilities": {}}})", name, path,
                 capabilities(kMaxProviderCapabilities, name)));

  // The router's registry full: a new provider is refused, a known one still moves.
  handler_.router->update_capabilities([](neural_router::CapabilityMap& map) {
    // The provider just registered already takes one of the router's 100000 places, so 99999
    // fillers fill it exactly. They sit under another capability, which shows that the bound
    // covers the whole map and not one capability's list.
    auto& list = map["filler"];
    list.resize(neural_router::kMaxCapabilityRegistrations - 1);
    for (std::size_t i = 0; i < list.size(); ++i)
      list[i].vantle_name = base::SharedText("f" + std::to_string(i));
  });
  const auto full =
      ask(handle_inference_register_provider, R"({"name": "other", "endpoint": "/o.sock"})");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(),
            "Capability registry is full (100000 registrations, at most 100000); 1 new "
            "registration(s) refused");
  // Moving a known name adds no registration, so a full registry does not stand in its way.
  ok(handle_inference_register_provider,
     fmt::format(R"({{"name": "{}", "endpoint": "/moved.sock"}})", name));
  // The refused "other" must not be in the provider list either, or the list would offer a
  // provider that the router does not know.
  EXPECT_EQ(ok(handle_inference_providers, "null").at("count"), 1u);
}

TEST_F(InferenceHandlers, ForwardingPicksTheFirstProviderOfTheOperationInListOrder) {
  // A and B both complete but with different results, so the answer itself tells which of them was
  // called.
  auto a = standin("a.sock", R"({"inference.complete": {"result": "from A"}})");
  auto b = standin("b.sock", R"({"inference.complete": {"result": ["from B"]},)"
                             R"( "inference.embed": {"result": {"embedded": "B"}}})");
  auto all =
      standin("all.sock", R"({"inference.models": {"echo": true},)"
                          R"( "inference.embed": {"error": {"code": -32077, "message": "no"}}})");
  // The capabilities text is spliced in behind the endpoint and must bring its own leading comma.
  // The socket is derived from the name, so a second call for the same name changes its place in
  // the list but not where it listens.
  const auto register_at = [&](std::string_view name, std::string_view capabilities) {
    ok(handle_inference_register_provider,
       std::string(R"({"name": ")") + std::string(name) + R"(", "endpoint": ")" +
           socket(std::string(name) + ".sock") + "\"" + std::string(capabilities) + "}");
  };
  register_at("a", R"(, "capabilities": ["complete"])");
  register_at("b", R"(, "capabilities": ["complete", "embed"])");

  LogCapture log(kInferenceLog);
  // Both declare "complete", and A was registered first. "embed" skips A, because A does not
  // declare it, and goes to B.
  EXPECT_EQ(ok(handle_inference_complete, R"({"prompt": "hi"})"), parse(R"("from A")"));
  EXPECT_EQ(ok(handle_inference_embed, "null"), parse(R"({"embedded": "B"})"));
  EXPECT_TRUE(log.has(spdlog::level::debug, "🧠 inference.complete → provider 'a'"));
  EXPECT_TRUE(log.has(spdlog::level::debug, "🧠 inference.embed → provider 'b'"));

  // A registering again goes behind B.
  register_at("a", R"(, "capabilities": ["complete"])");
  // The list is now B, A, so the same operation reaches the other provider.
  EXPECT_EQ(ok(handle_inference_complete, "{}"), parse(R"(["from B"])"));
}

TEST_F(InferenceHandlers, WithoutAListedProviderTheRoutersInferenceProviderAnswers) {
  const auto nothing = ask(handle_inference_models, "null");
  ASSERT_FALSE(nothing);
  // Only the beginning is compared, since the tail lists whatever capabilities the registry holds.
  EXPECT_EQ(
      nothing.error().message().rfind("Capability 'inference' not registered. Available: ", 0), 0u)
      << nothing.error().message();

  auto provider =
      standin("all.sock", R"({"inference.models": {"echo": true},)"
                          R"( "inference.embed": {"error": {"code": -32077, "message": "no"}}})");
  // Goes straight to the router and leaves the handler's provider list empty, so the calls below
  // must take the fallback path.
  run(io_,
      handler_.router->register_unix_capability("inference", "all", socket("all.sock"), "test"));
  LogCapture log(kInferenceLog);
  // Null parameters are sent on as an empty object, as the echo shows. An array, in the next call,
  // goes through unchanged.
  EXPECT_EQ(ok(handle_inference_models, "null"), parse("{}"));
  EXPECT_EQ(ok(handle_inference_models, "[1, 2]"), parse("[1, 2]"));
  EXPECT_TRUE(
      log.has(spdlog::level::debug,
              "🧠 inference.models → no dedicated provider, routing via capability layer"));
  // The provider's own error answer keeps its code and message for the server's reply.
  const auto refused = ask(handle_inference_embed, "{}");
  ASSERT_FALSE(refused);
  ASSERT_TRUE(refused.error().rpc_error());
  EXPECT_EQ(*refused.error().rpc_error(), (base::ErrorChain::RpcError{-32077, "no"}));

  // Registered with the default operations, it is picked from the list for each of them.
  ok(handle_inference_register_provider,
     R"({"name": "all", "endpoint": ")" + socket("all.sock") + R"("})");
  // The earlier lines are dropped so that the check below can only be met by the call that
  // follows.
  log.clear();
  EXPECT_EQ(ok(handle_inference_models, R"("x")"), parse(R"("x")"));
  // The router still has its own "inference" provider, so this also shows that a listed provider
  // takes precedence over the fallback.
  EXPECT_TRUE(log.has(spdlog::level::debug, "🧠 inference.models → provider 'all'"));
}

// A null result is treated as a failure and not passed on as a null answer, so a caller can rely
// on a successful answer carrying something.
TEST_F(InferenceHandlers, AProviderAnsweringNoResultGivesAnEmptyResponse) {
  auto provider = standin("empty.sock", R"({"inference.models": {"result": null}})");
  ok(handle_inference_register_provider,
     R"({"name": "empty", "endpoint": ")" + socket("empty.sock") + R"("})");
  const auto empty = ask(handle_inference_models, "{}");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().full(), "Empty JSON-RPC response from unix://" + socket("empty.sock"));
  // The provider sent no error object, so there is no code to hand on. The failure is the gate's
  // own finding.
  EXPECT_FALSE(empty.error().rpc_error());
}

// Remote gates of 16, 24, 48 and 64 GB (the last one says it is not available), one dead socket
// and this gate's "ai" provider.
class InferenceGates : public InferenceHandlers {
 protected:
  InferenceGates() {
    run(io_,
        handler_.router->register_unix_capability("ai", "vimble", socket("vimble.sock"), "test"));
  }
  std::map<std::string, std::string> all_gates() const {
    return {{"g16", socket("g16.sock")},
            {"g24", socket("g24.sock")},
            {"g48", socket("g48.sock")},
            {"off", socket("off.sock")},
            {"dead", socket("dead.sock")}};
  }

  // This gate answers the probe but refuses the call itself, which separates a gate that can be
  // chosen from one that can do the work.
  test_support::ChildProcess g16_ = standin(
      "g16.sock", R"({"compute.capabilities": {"result": {"vram_gb": 16, "gpu_model": "T4"}},)"
                  R"( "capability.call": {"error": {"code": -32050, "message": "busy"}}})");
  test_support::ChildProcess g24_ =
      standin("g24.sock", R"({"compute.capabilities": {"result": {"vram_gb": 24.0,)"
                          R"( "gpu_model": "RTX 4090", "available": true}},)"
                          R"( "capability.call": {"result": "r24"}})");
  // The echo returns the parameters it was sent, so the tests can see the exact envelope that a
  // remote gate gets.
  test_support::ChildProcess g48_ = standin(
      "g48.sock", R"({"compute.capabilities": {"result": {"vram_gb": 48, "gpu_model": "A6000"}},)"
                  R"( "capability.call": {"echo": true}})");
  // It offers the most memory of all but is unavailable. A choice made on memory alone would pick
  // it, so the tests notice when the flag is ignored.
  test_support::ChildProcess off_ = standin(
      "off.sock", R"({"compute.capabilities": {"result": {"vram_gb": 64, "available": false}},)"
                  R"( "capability.call": {"result": "off"}})");
  test_support::ChildProcess vimble_ = test_support::start_standin(
      "vimble", socket("vimble.sock"), parse(R"({"methods": {"ai.query": {"echo": true}}})"));
};

TEST_F(InferenceGates, ProbesReadTheRegisteredGateOnly) {
  set_gates(all_gates());
  auto probed = run(io_, probe_gate_compute(handler_, "g16"));
  ASSERT_TRUE(probed) << probed.error().full();
  // The reply's integer 16 arrives as 16.0, and a gate that says nothing about availability counts
  // as available.
  EXPECT_EQ(*probed, (GateComputeInfo{"g16", "unix://" + socket("g16.sock"), 16.0, "T4", true}));

  // "local" is not a registry entry, so it cannot be probed, and names are compared with their
  // case. A registered gate that does not answer fails with a different message from an unknown
  // one.
  const std::pair<std::string, std::string> failing[] = {
      {"local", "Gate not in registry"},
      {"G16", "Gate not in registry"},
      {"dead", "Failed to probe gate 'dead'"},
  };
  for (const auto& [gate, message] : failing) {
    const auto failed = run(io_, probe_gate_compute(handler_, gate));
    ASSERT_FALSE(failed) << gate;
    EXPECT_EQ(failed.error().message(), message);
  }
}

TEST_F(InferenceGates, TheListingShowsEveryGateThatAnsweredAsAvailable) {
  EXPECT_EQ(bj::serialize(ok(handle_inference_gates, "null")),
            R"({"count":1,"gates":[{"endpoint":"local","gate":"local","source":"self",)"
            R"("status":"available"}]})");

  set_gates(all_gates());
  LogCapture log(kInferenceLog);
  const auto listed = ok(handle_inference_gates, "[1]");
  const auto entry = [&](std::string_view gate, std::string_view rest) {
    return parse(std::string(R"({"gate": ")") + std::string(gate) + R"(", "endpoint": "unix://)" +
                 socket(std::string(gate) + ".sock") + "\", " + std::string(rest) + "}");
  };
  // The local gate leads, and the others follow by name. "off" is shown as available although it
  // reported the opposite, because this status only says that the probe was answered; a missing
  // model becomes an empty string.
  bj::array gates{
      parse(R"({"endpoint":"local","gate":"local","source":"self","status":"available"})"),
      entry("dead", R"("status": "unreachable")"),
      entry("g16", R"("gpu": "T4", "status": "available", "vram_gb": 16.0)"),
      entry("g24", R"("gpu": "RTX 4090", "status": "available", "vram_gb": 24.0)"),
      entry("g48", R"("gpu": "A6000", "status": "available", "vram_gb": 48.0)"),
      entry("off", R"("gpu": "", "status": "available", "vram_gb": 64.0)")};
  EXPECT_EQ(listed, (bj::object{{"count", 6}, {"gates", gates}}));
  // Equality of JSON objects ignores member order, so the order is checked separately on one
  // entry. Index 2 is "g16", after "local" and "dead".
  std::vector<std::string_view> keys;
  for (const auto& member : listed.at("gates").at(2).as_object()) keys.push_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string_view>{"endpoint", "gate", "gpu", "status", "vram_gb"}));
  // The failed probe of "dead" shows up in the listing's status and not in the log.
  EXPECT_EQ(log.messages(), std::vector<std::string>{"🧠 Listing inference-capable gates"});
}

TEST_F(InferenceGates, SchedulingRunsOnTheAvailableGateWithTheMostMemory) {
  struct Case {
    std::map<std::string, std::string> gates;
    std::string model;
    std::string chosen;
    spdlog::level::level_enum level;
    std::string line;
  };
  // The requirement decides how the choice is reported, while the largest available memory decides
  // the choice. "llama-70b" needs 40 GB: 48 meets it, but with 24 and 16 the larger one is taken
  // with a warning. "mistral-7b" needs only 6, yet still goes to the 48 GB gate and not to the
  // tightest fit.
  const Case cases[] = {
      {{{"g24", socket("g24.sock")}, {"g48", socket("g48.sock")}, {"dead", socket("dead.sock")}},
       "llama-70b",
       "g48",
       spdlog::level::info,
       "   🎯 Selected gate 'g48' (A6000, 48GB VRAM) for model requiring 40GB"},
      {{{"g24", socket("g24.sock")}, {"g16", socket("g16.sock")}},
       "llama-70b",
       "g24",
       spdlog::level::warn,
       "   No gate meets VRAM requirement (40GB), using best available: 'g24' (24GB)"},
      {{{"g24", socket("g24.sock")}, {"g48", socket("g48.sock")}},
       "mistral-7b",
       "g48",
       spdlog::level::info,
       "   🎯 Selected gate 'g48' (A6000, 48GB VRAM) for model requiring 6GB"},
      // Equal memory: the first by name.
      {{{"b24", socket("g24.sock")}, {"a24", socket("g24.sock")}},
       "qwen-72b",
       "a24",
       spdlog::level::info,
       "   🎯 Selected gate 'a24' (RTX 4090, 24GB VRAM) for model requiring 0GB"},
      {{{"off", socket("off.sock")}, {"dead", socket("dead.sock")}},
       "llama-70b",
       "local",
       spdlog::level::debug,
       "   No remote gates available, using local"},
      {{}, "", "local", spdlog::level::debug, "   No remote gates available, using local"},
  };
  for (const Case& c : cases) {
    set_gates(c.gates);
    LogCapture log(kInferenceLog);
    // An empty model in the table means that the member is left out altogether, which the handler
    // must answer with the model name "default".
    const std::string params = c.model.empty() ? std::string(R"({"prompt": "hi"})")
                                               : R"({"prompt": "hi", "model": ")" + c.model + "\"}";
    const auto answer = ok(handle_inference_schedule, params);
    const std::string model = c.model.empty() ? "default" : c.model;
    EXPECT_EQ(answer.at("gate"), bj::value(c.chosen)) << model;
    EXPECT_EQ(answer.at("model"), bj::value(model));
    EXPECT_TRUE(log.has(c.level, c.line)) << model;
    EXPECT_TRUE(log.has(spdlog::level::info,
                        "🧠 Scheduling inference: model=" + model + ", prompt_len=2"));
    EXPECT_TRUE(log.has(spdlog::level::debug, "   Selected gate: " + c.chosen));
    // The line ends in a measured time, so only its fixed beginning is counted.
    EXPECT_EQ(log.count(spdlog::level::info, "   ✓ Inference completed in "), 1u);
    if (c.gates.count("dead")) {
      EXPECT_TRUE(log.has(spdlog::level::debug,
                          "   Gate 'dead' probe failed: Failed to probe gate 'dead'"));
    }
    if (c.gates.count("off")) {
      EXPECT_TRUE(log.has(spdlog::level::debug, "   Gate 'off' not available"));
    }
    // What each gate sent back, unchanged; the echoing ones (g48, and vimble for this gate) show
    // the params they were sent, in key order.
    const std::string args = R"({"model":")" + model + R"(","params":{},"prompt":"hi"})";
    const std::string result = bj::serialize(answer.at("result"));
    // A remote gate gets the arguments wrapped in an envelope naming capability "ai" and operation
    // "query". The local provider gets the bare arguments, because there the method name already
    // says both.
    if (c.chosen == "g48") {
      EXPECT_EQ(result, R"({"args":)" + args + R"(,"capability":"ai","operation":"query"})");
    } else if (c.chosen == "local") {
      EXPECT_EQ(result, args);
    } else {
      EXPECT_EQ(result, R"("r24")");
    }
  }
}

TEST_F(InferenceGates, ANamedGateIsUsedAsGivenAndItsFailuresKeepTheirCause) {
  set_gates(all_gates());
  {
    LogCapture log(kInferenceLog);
    // The letter "ü" is one character but two bytes in UTF-8, so prompt_len=2 shows that the
    // length is counted in bytes. An array as "params" is passed on as it is.
    const auto local = ok(handle_inference_schedule,
                          R"({"prompt": "\u00fc", "model": "m", "gate": "local", "params": [1]})");
    EXPECT_EQ(local.at("gate"), "local");
    EXPECT_EQ(local.at("result"), parse(R"({"model": "m", "params": [1], "prompt": "ü"})"));
    EXPECT_TRUE(log.has(spdlog::level::info, "🧠 Scheduling inference: model=m, prompt_len=2"));
    EXPECT_TRUE(log.has(spdlog::level::debug, "   Gate forced: local"));
    // Nothing was probed.
    EXPECT_EQ(log.lines().size(), 4u);
  }

  struct Case {
    std::string_view params;
    std::string_view message;
    std::optional<base::ErrorChain::RpcError> rpc;
  };
  // The prompt is checked before the gate, so a missing prompt is reported even with a usable
  // gate. A named gate that fails is not replaced by another: "g16" and "dead" give errors,
  // although "g24" and "g48" could have served the request.
  const Case cases[] = {
      {"null", "Missing parameters", std::nullopt},
      {"[]", "Missing 'prompt' field", std::nullopt},
      {R"({"prompt": 5, "gate": "g24"})", "Missing 'prompt' field", std::nullopt},
      {R"({"model": "m", "gate": "g24"})", "Missing 'prompt' field", std::nullopt},
      {R"({"prompt": "hi", "gate": "nope"})", "Gate not in registry", std::nullopt},
      {R"({"prompt": "hi", "gate": "Local"})", "Gate not in registry", std::nullopt},
      {R"({"prompt": "hi", "gate": "g16"})", "Inference on gate 'g16' failed",
       base::ErrorChain::RpcError{-32050, "busy"}},
      {R"({"prompt": "hi", "gate": "dead"})", "Inference on gate 'dead' failed", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto answer = ask(handle_inference_schedule, c.params);
    ASSERT_FALSE(answer) << c.params;
    EXPECT_EQ(answer.error().message(), c.message) << c.params;
    // The remote code -32050 survives the wrapping in a new message. A socket that cannot be
    // reached has no such code to keep.
    EXPECT_EQ(answer.error().rpc_error(), c.rpc) << c.params;
  }
  const auto dead = ask(handle_inference_schedule, R"({"prompt": "hi", "gate": "dead"})");
  // The short message names only the gate. The socket path sits deeper in the chain and must still
  // be there for whoever reads the full text.
  EXPECT_NE(dead.error().full().find(socket("dead.sock")), std::string::npos)
      << dead.error().full();
}

}  // namespace
}  // namespace halvex::inference_handlers
