// The capability registry: first-registration order with in-place updates, byte-exact keys,
// copies that later registrations leave alone, the locality score, and the learned weight each
// registration seeds.

#include "routing/neural_router/router.hpp"

#include "core/ipc/listener.hpp"
#include "core/socket_discovery/capability_domains.hpp"
#include "host/own_sockets.hpp"
#include "routing/neural_router/router_test_support.hpp"
#include "support/io_run.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace halvex::neural_router {
namespace {

using router_testing::completed;
using router_testing::kRegistryLog;
using router_testing::make_learning_router;

namespace asio = boost::asio;
namespace fs = std::filesystem;
using spdlog::level::debug;
using spdlog::level::info;
using types::RegisteredCapability;
using types::TransportEndpoint;

TransportEndpoint unix_at(std::string path) { return types::UnixSocket{std::move(path)}; }
TransportEndpoint tcp_at(std::string host, std::uint16_t port) {
  return types::TcpSocket{base::SharedText(std::move(host)), port};
}

// Blocks until the registration is done, so consecutive calls register in the order they are
// written. The task has no result, and completed() gives it one because test_support::run hands a
// result back.
void add(NeuralRouter& router, std::string capability, std::string vantle,
         TransportEndpoint endpoint, std::string source) {
  asio::io_context io;
  test_support::run(io,
                    completed(router.register_capability(std::move(capability), std::move(vantle),
                                                         std::move(endpoint), std::move(source))));
}

// Keeps the optional as the router returns it, so a test can tell a capability that is absent from
// one that has a list. Callers that use value() on an absent capability get an exception, which
// fails the test.
std::optional<std::vector<RegisteredCapability>> providers(const NeuralRouter& router,
                                                           std::string capability) {
  asio::io_context io;
  return test_support::run(io, router.providers_of(std::move(capability)));
}

// Names come out in list order, so comparing the result with a vector checks the registration
// order as well as the members.
std::vector<std::string> names_of(const std::vector<RegisteredCapability>& list) {
  std::vector<std::string> names;
  for (const auto& entry : list) names.push_back(entry.vantle_name.str());
  return names;
}

// Ferrox is registered first, then ombrel, then ferrox again at a TCP address. The list must still
// read ferrox, ombrel: the second ferrox registration overwrites slot 0 instead of adding a third
// entry or moving ferrox to the end.
TEST(CapabilityRegistry, ReRegistrationUpdatesInPlaceAndKeepsOrder) {
  const auto router = make_learning_router();
  // The capture has to exist before the first registration, since the log lines checked below are
  // written while add() runs.
  test_logs::LogCapture log(kRegistryLog);
  add(*router, "crypto.sign", "ferrox", unix_at("/s/ferrox.sock"), "first");
  add(*router, "crypto.sign", "ombrel", unix_at("/s/ombrel.sock"), "first");
  const auto before = providers(*router, "crypto.sign").value();

  // Read before the update, so a registered_at that is not older than this shows the time was
  // renewed. The check is "greater or equal" because two clock readings close together can be the
  // same.
  const auto moved_at = base::now_utc();
  add(*router, "crypto.sign", "ferrox", tcp_at("10.0.0.1", 9100), "post-spawn");
  const auto after = providers(*router, "crypto.sign").value();
  ASSERT_EQ(names_of(after), (std::vector<std::string>{"ferrox", "ombrel"}));
  EXPECT_EQ(after[0].endpoint, tcp_at("10.0.0.1", 9100));
  EXPECT_EQ(after[0].source, "post-spawn");
  EXPECT_GE(after[0].registered_at, moved_at);
  // The neighbour is compared as a whole entry with the earlier copy, so an update that touched
  // more than its own slot would show here.
  EXPECT_EQ(after[1], before[1]);
  EXPECT_TRUE(log.has(info, "✅ Registered capability: crypto.sign → ferrox @ tcp://10.0.0.1:9100"));
  EXPECT_TRUE(log.has(debug,
                      "   Updating ferrox endpoint for crypto.sign (was unix:///s/ferrox.sock, "
                      "now tcp://10.0.0.1:9100)"));

  // The same endpoint again is still an update: logged, with a fresh time and source.
  log.clear();
  const auto again_at = base::now_utc();
  add(*router, "crypto.sign", "ombrel", unix_at("/s/ombrel.sock"), "lazy-rescan");
  const auto again = providers(*router, "crypto.sign").value();
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[1].source, "lazy-rescan");
  EXPECT_GE(again[1].registered_at, again_at);
  // The log was cleared after the first three registrations. Without that, ombrel's first
  // registration would match this text too and the count would be 2.
  EXPECT_EQ(log.count(info, "✅ Registered capability: crypto.sign → ombrel"), 1u);
  EXPECT_TRUE(log.has(debug,
                      "   Updating ombrel endpoint for crypto.sign (was unix:///s/ombrel.sock, "
                      "now unix:///s/ombrel.sock)"));
}

// Corlath and vimble share one socket path and still get an entry each, so the name identifies a
// provider within a capability and the endpoint does not. An empty capability with an empty name
// is kept like any other key, while a trailing space or a different letter case makes another key.
TEST(CapabilityRegistry, KeysAreExactAndVantlesAreDistinctByName) {
  const auto router = make_learning_router();
  add(*router, "storage.put", "corlath", unix_at("/s/shared.sock"), "test");
  add(*router, "storage.put", "vimble", unix_at("/s/shared.sock"), "test");
  add(*router, "Storage.put", "kestrum", unix_at("/s/k.sock"), "test");
  add(*router, "", "", unix_at("/s/empty.sock"), "test");

  EXPECT_EQ(names_of(providers(*router, "storage.put").value()),
            (std::vector<std::string>{"corlath", "vimble"}));
  EXPECT_EQ(names_of(providers(*router, "Storage.put").value()),
            (std::vector<std::string>{"kestrum"}));
  EXPECT_EQ(names_of(providers(*router, "").value()), (std::vector<std::string>{""}));
  EXPECT_FALSE(providers(*router, "storage.put ").has_value());
  EXPECT_FALSE(providers(*router, "STORAGE.PUT").has_value());
}

TEST(CapabilityRegistry, NeverRegisteredIsAbsentAndCopiesStayAsTaken) {
  const auto router = make_learning_router();
  EXPECT_FALSE(providers(*router, "compute.run").has_value());

  add(*router, "compute.run", "grubwick", unix_at("/s/g.sock"), "test");
  // This list is taken between the registrations. After it, grubwick moves to g2.sock and vimble
  // is added, so a list that shared storage with the registry would show the new endpoint or a
  // second entry.
  const auto copy = providers(*router, "compute.run").value();
  add(*router, "compute.run", "grubwick", unix_at("/s/g2.sock"), "later");
  add(*router, "compute.run", "vimble", unix_at("/s/v.sock"), "later");

  ASSERT_EQ(copy.size(), 1u);
  EXPECT_EQ(copy[0].endpoint, unix_at("/s/g.sock"));
  EXPECT_EQ(copy[0].source, "test");
  // The registry itself did move on: grubwick was updated in place and vimble appended, which
  // makes two entries and not three.
  EXPECT_EQ(providers(*router, "compute.run")->size(), 2u);
}

TEST(CapabilityRegistry, LocalityScoreByEndpoint) {
  struct Case {
    TransportEndpoint endpoint;
    double score;
  };
  // The TCP cases share port 80, so a difference between their scores comes from the host text.
  auto tcp = [](std::string host) { return tcp_at(std::move(host), 80); };
  const std::vector<Case> cases = {
      {unix_at("/s/a.sock"), 1.0},
      {types::AbstractSocket{base::SharedText("halvex_a_fam")}, 1.0},
      {tcp("localhost"), 1.0},
      {tcp("LOCALHOST"), 0.3},
      {tcp("localhost.localdomain"), 0.3},
      {tcp("127.0.0.1"), 1.0},
      {tcp("127.0.0.2"), 0.3},
      {tcp("[::1]"), 1.0},
      {tcp("::1"), 1.0},
      {tcp("0.0.0.0"), 1.0},
      {tcp("192.168.1.5"), 0.9},
      {tcp("fe80::1"), 0.9},
      {tcp("10.0.0.1"), 0.7},
      {tcp("172.16.0.1"), 0.7},
      {tcp("172.25.0.1"), 0.7},
      {tcp("172.31.255.1"), 0.7},
      {tcp("172.2.3.4"), 0.3},
      {tcp("172.32.0.1"), 0.3},
      {tcp("172.1x.0.1"), 0.3},
      {tcp("fd12::1"), 0.7},
      {tcp("169.254.1.1"), 0.4},
      {tcp("100.64.0.1"), 0.4},
      {tcp("100.64"), 0.3},
      {tcp("example.org"), 0.3},
      {tcp(""), 0.3},
      {types::HttpJsonRpc{base::SharedText("192.168.0.9"), 8080}, 0.9},
      {types::HttpJsonRpc{base::SharedText("8.8.8.8"), 8080}, 0.3},
  };
  for (const auto& c : cases) {
    // The doubles are compared exactly, so the function has to return the same value as the
    // literal in the table and not a sum that lands near it. The URI names the failing case.
    EXPECT_EQ(endpoint_locality_score(c.endpoint), c.score) << c.endpoint.to_uri();
  }
}

TEST(CapabilityRegistry, RegistrationSeedsWeightAndDomain) {
  const auto router = make_learning_router();
  add(*router, "relay.seedtest", "lyrion-seed", tcp_at("10.1.2.3", 7000), "test");
  router->with_routing_weights([](const learned_routing::RoutingWeightStore& store) {
    const auto* weight = store.find("relay.seedtest", "lyrion-seed");
    // An ASSERT inside a lambda returns from the lambda alone. It protects the dereference that
    // follows, while the rest of the test still runs.
    ASSERT_NE(weight, nullptr);
    EXPECT_EQ(weight->topology_affinity, 0.7);
  });
  // This lookup takes no router: the capability's domain is kept outside the router's own
  // registry. The capability name is one that the other tests here do not use, so the answer comes
  // from this registration.
  EXPECT_EQ(core::socket_discovery::vantle_for_capability("relay.seedtest"), "lyrion-seed");

  // A move closer re-seeds the same weight.
  add(*router, "relay.seedtest", "lyrion-seed", unix_at("/s/l.sock"), "test");
  // The unix socket scores 1.0, so the affinity climbs from 0.7 to 1.0. A size of 1 shows that the
  // pair kept its one weight instead of gaining a second.
  router->with_routing_weights([](const learned_routing::RoutingWeightStore& store) {
    EXPECT_EQ(store.size(), 1u);
    EXPECT_EQ(store.find("relay.seedtest", "lyrion-seed")->topology_affinity, 1.0);
  });
}

// The registry's lists with what each entry says but its time, to compare two registries.
std::map<std::string, std::vector<std::string>> entries_of(const NeuralRouter& router) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [capability, list] : router.registered_capabilities()) {
    auto& texts = out[capability];
    for (const auto& entry : list) {
      texts.push_back(entry.vantle_name.str() + " @ " + entry.endpoint.to_uri() + " (" +
                      entry.source.str() + ")");
    }
  }
  return out;
}

// A batch ends as the same registrations made one by one: a pair registered before or named
// twice in the batch is updated in place, new ones keep their order, every weight and domain is
// seeded, and a batch longer than one turn of the loop runs to its end.
TEST(CapabilityRegistry, ABatchEndsAsTheSameRegistrationsOneByOne) {
  std::vector<types::CapabilityRegistration> batch = {
      {"crypto.sign", "ferrox", tcp_at("10.0.0.1", 9100), "moved"},
      {"crypto.sign", "kestrum", unix_at("/s/k.sock"), "batch"},
      {"crypto.sign", "kestrum", tcp_at("192.168.0.2", 80), "again"},
      {"batch.only", "corlath", unix_at("/s/c.sock"), "batch"},
  };
  // The 700 pairs are all different, because i % 300 and i % 7 repeat together only after 2100
  // steps. Bulk.0 gets v0, v6 and v5 from i = 0, 300 and 600. The first hundred capabilities end
  // with three providers and the other two hundred with two, so order within a list is tested as
  // well.
  for (int i = 0; i < 700; ++i) {
    batch.push_back({"bulk." + std::to_string(i % 300), "v" + std::to_string(i % 7),
                     unix_at("/s/v" + std::to_string(i) + ".sock"), "bulk"});
  }
  const auto one_by_one = make_learning_router();
  const auto batched = make_learning_router();
  // Both routers start from the same two entries, so a later difference can come only from how the
  // batch was applied.
  for (const auto& router : {one_by_one, batched}) {
    add(*router, "crypto.sign", "ferrox", unix_at("/s/f.sock"), "first");
    add(*router, "crypto.sign", "ombrel", unix_at("/s/o.sock"), "first");
  }
  for (const auto& registration : batch) {
    add(*one_by_one, registration.capability, registration.vantle_name, registration.endpoint,
        registration.source);
  }
  // The domain table is shared by the whole process, and the one-by-one pass has just filled it
  // with the same names. Without this clearing, the "batch.only" lookup below would succeed even
  // if the batch seeded no domain.
  core::socket_discovery::capability_domains_testing::clear_registrations();
  router_testing::run(batched->register_capabilities(batch));

  EXPECT_EQ(entries_of(*batched), entries_of(*one_by_one));
  EXPECT_EQ(names_of(providers(*batched, "crypto.sign").value()),
            (std::vector<std::string>{"ferrox", "ombrel", "kestrum"}));
  EXPECT_EQ(core::socket_discovery::vantle_for_capability("batch.only"), "corlath");
  // Flattens the weights to "capability/provider" keys in sorted order, so two stores can be
  // compared whatever order for_each visits them in.
  const auto affinities = [](const NeuralRouter& router) {
    std::map<std::string, double> out;
    router.with_routing_weights([&](const learned_routing::RoutingWeightStore& store) {
      store.for_each([&](const learned_routing::WeightKey& key, const auto& weight) {
        out[key.first + "/" + key.second] = weight.topology_affinity;
      });
    });
    return out;
  };
  EXPECT_EQ(affinities(*batched), affinities(*one_by_one));
  EXPECT_EQ(affinities(*batched).at("crypto.sign/kestrum"), 0.9);
}

// Many connections at once, on several threads: every registration lands exactly once per vantle
// and lookups in between always see whole lists.
TEST(CapabilityRegistry, ConcurrentRegistrationAndLookupLoseNothing) {
  const auto router = make_learning_router();
  constexpr int kClients = 16;
  constexpr int kCapabilities = 40;
  // Atomic because the coroutines raise it from several pool threads.
  std::atomic<int> torn{0};
  {
    // Sixteen coroutines share four threads. They hold references to router and torn, both
    // declared outside this block, and join() waits for them to finish before either is read.
    asio::thread_pool pool(4);
    for (int client = 0; client < kClients; ++client) {
      asio::co_spawn(
          pool,
          [&router, &torn, client]() -> asio::awaitable<void> {
            const std::string vantle = "v" + std::to_string(client);
            // The second round registers the same pairs again. Each must update its entry, so a
            // capability ends with 16 providers and not 32.
            for (int round = 0; round < 2; ++round) {
              for (int i = 0; i < kCapabilities; ++i) {
                const std::string capability = "cap." + std::to_string(i);
                co_await router->register_capability(capability, vantle,
                                                     unix_at("/s/" + vantle + ".sock"), "test");
                const auto seen = co_await router->providers_of(capability);
                // The coroutine has just registered this capability itself, so finding it absent
                // means a registration was lost.
                if (!seen) {
                  ++torn;
                  continue;
                }
                std::set<std::string> names;
                for (const auto& entry : *seen) names.insert(entry.vantle_name.str());
                // A set drops repeated names, so a smaller set than list means a vantle was
                // entered twice. The second test checks that the coroutine's own vantle is in the
                // list it just joined.
                if (names.size() != seen->size() || names.count(vantle) != 1) ++torn;
              }
            }
          },
          asio::detached);
    }
    pool.join();
  }
  EXPECT_EQ(torn.load(), 0);
  for (int i = 0; i < kCapabilities; ++i) {
    const auto list = providers(*router, "cap." + std::to_string(i));
    ASSERT_TRUE(list.has_value());
    std::set<std::string> names;
    for (const auto& name : names_of(*list)) names.insert(name);
    // The list size and the number of distinct names must both be 16: the first catches lost or
    // extra entries, the second a duplicate that hides a missing vantle.
    EXPECT_EQ(list->size(), static_cast<std::size_t>(kClients));
    EXPECT_EQ(names.size(), static_cast<std::size_t>(kClients));
  }
}

// The registry's one insert holds every source to one rule: no entry at the gate's own socket,
// under any name, spelling or link, nor at its TCP port by address or by "localhost"; none under
// the names the gate registers itself under; none past a text bound. The rest of a batch is made.
TEST(CapabilityRegistry, TheInsertRefusesTheGatesOwnEndpointsAndNamesWhoeverSendsThem) {
  test_support::TempDir dir;
  const fs::path gate = dir.path() / "gate.sock";
  // The file must exist before the links are made, since a hard link needs a file to point to. One
  // byte in a plain file is enough, as nothing connects to it.
  std::ofstream(gate).put('x');
  // Held as a named local so that the claim lasts through every registration below.
  const host::OwnSocketClaim claim(gate);
  fs::create_symlink(gate, dir.path() / "alias.sock");
  fs::create_hard_link(gate, dir.path() / "hard.sock");
  fs::create_directory_symlink(dir.path(), dir.path() / "linked");
  asio::io_context io;
  // Port 0 lets the system pick a free port, so the real number has to be read back from the
  // listener. The listener stays in scope until the test ends.
  auto tcp = core::ipc::IpcListener::bind_tcp(
      io.get_executor(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  ASSERT_TRUE(tcp);
  const std::uint16_t port = tcp->tcp_local_endpoint()->port();

  const auto router = make_learning_router();
  std::vector<types::CapabilityRegistration> own;
  // This goes through register_own_capabilities, which accepts the gate's own name and socket. The
  // ordinary batch below is refused for both.
  own.push_back({"graph.execution", "halvex-fam", unix_at(gate.string()), "bootstrap"});
  test_support::run(io, completed(router->register_own_capabilities(std::move(own))));

  const std::string gate_refusal = "Socket {} is this gate's own socket, not a vantle";
  struct Case {
    std::string name;
    types::CapabilityRegistration entry;
    std::string refusal;  // empty: registered
  };
  // Shifting 1 left by 20 gives 1048576 letters, the length quoted in the expected refusal,
  // against a bound of 256.
  const std::string long_name(1 << 20, 'n');
  // Nine of the ten entries must be refused. The ordinary vantle comes last, so it is registered
  // only if the batch carries on past the refusals before it.
  const std::vector<Case> cases = {
      {"the socket", {"zz", "v", unix_at(gate.string()), "t"}, gate.string()},
      {"a symbolic link",
       {"zz", "v", unix_at(dir.file("alias.sock")), "t"},
       dir.file("alias.sock")},
      {"a hard link", {"zz", "v", unix_at(dir.file("hard.sock")), "t"}, dir.file("hard.sock")},
      {"a linked directory",
       {"zz", "v", unix_at((dir.path() / "linked" / "gate.sock").string()), "t"},
       (dir.path() / "linked" / "gate.sock").string()},
      {"a spelling with ./ and //",
       {"zz", "v", unix_at(dir.path().string() + "/.//gate.sock"), "t"},
       dir.path().string() + "/.//gate.sock"},
      {"TCP by address",
       {"zz", "v", tcp_at("127.0.0.1", port), "t"},
       fmt::format("Endpoint tcp://127.0.0.1:{} is this gate's own endpoint, not a vantle", port)},
      {"TCP by localhost",
       {"zz", "v", tcp_at("localhost", port), "t"},
       fmt::format("Endpoint tcp://localhost:{} is this gate's own endpoint, not a vantle", port)},
      {"the gate's own name elsewhere",
       {"graph.execution", "halvex-fam", unix_at(dir.file("other.sock")), "t"},
       "Vantle name 'halvex-fam' is this gate's own, not a vantle's"},
      {"a name past its bound",
       {long_name, "v", unix_at(dir.file("other.sock")), "t"},
       "'capability' is 1048576 bytes long; at most 256 bytes are accepted"},
      {"an ordinary vantle", {"zz", "v", unix_at(dir.file("other.sock")), "t"}, ""},
  };
  std::vector<types::CapabilityRegistration> batch;
  for (const auto& c : cases) batch.push_back(c.entry);
  const RegistrationRefusals refusals =
      test_support::run(io, router->register_capabilities(std::move(batch)));

  // Walks the refusals beside the cases: next moves on only when a case expects a refusal, so the
  // refusals must come in batch order and carry the entry's position in the batch.
  std::size_t next = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    if (cases[i].refusal.empty()) continue;
    // Stops the test before it indexes past the end when there are fewer refusals than expected.
    ASSERT_LT(next, refusals.size());
    EXPECT_EQ(refusals[next].index, i);
    // A refusal text without a space is a bare socket path and is put into the shared sentence;
    // one with a space is already the full message. This relies on the temporary directory's path
    // having no space in it. The sentence is an ordinary string and not a compile-time constant,
    // hence fmt::runtime.
    const std::string expected = cases[i].refusal.find(' ') == std::string::npos
                                     ? fmt::format(fmt::runtime(gate_refusal), cases[i].refusal)
                                     : cases[i].refusal;
    EXPECT_EQ(refusals[next].reason, expected);
    ++next;
  }
  // Catches refusals beyond the expected ones, which the loop would not look at.
  EXPECT_EQ(next, refusals.size());

  const auto zz = providers(*router, "zz");
  ASSERT_TRUE(zz);
  // Seven refused entries also named "zz", so a size of 1 shows that none of them left a trace in
  // the list.
  ASSERT_EQ(zz->size(), 1u);
  EXPECT_EQ(zz->front().endpoint, unix_at(dir.file("other.sock")));
  const auto own_entries = providers(*router, "graph.execution");
  ASSERT_TRUE(own_entries);
  ASSERT_EQ(own_entries->size(), 1u);
  // The batch tried to move this same name and capability to other.sock. The entry must still be
  // marked as own and still point at the gate's socket.
  EXPECT_TRUE(own_entries->front().own);
  EXPECT_EQ(own_entries->front().endpoint, unix_at(gate.string()));
  EXPECT_FALSE(providers(*router, long_name));
}

}  // namespace
}  // namespace halvex::neural_router
