// What one listing or topology call costs a real `halvex neural-api`: the server's own CPU for
// one call grows in proportion to what is registered, never with its square, and a reply whose
// content grows with the product of two registries holds no more than its bound. Each test has a
// server of its own, so that what one registers never weighs on another's figures.

#include "e2e/private_server.hpp"
#include "support/process_cpu.hpp"
#include "support/temp_dir.hpp"
#include "support/unix_socket.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::test_support {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

// Requests sent as JSON-RPC batches of at most 1,000, each on a connection of its own (the
// server closes one left idle after its answer) and answered before the next is sent.
void send_batches(const PrivateServer& server, const std::vector<bj::object>& calls) {
  for (std::size_t begin = 0; begin < calls.size(); begin += 1'000) {
    auto client = LineClient::connect_unix(server.socket()).value();
    bj::array batch;
    for (std::size_t i = begin; i < std::min(calls.size(), begin + 1'000); ++i) {
      bj::object call = calls[i];
      call["jsonrpc"] = "2.0";
      call["id"] = i;
      batch.push_back(std::move(call));
    }
    ASSERT_TRUE(client.send_line(bj::serialize(batch)));
    const auto line = client.read_line(300s).value();
    ASSERT_TRUE(line);
    const bj::value answers = bj::parse(*line);
    for (const auto& answer : answers.as_array()) {
      ASSERT_TRUE(answer.as_object().contains("result")) << answer;
    }
  }
}

// The name with a six-digit number: names of one length that differ only at their end.
std::string numbered(std::string_view name, std::size_t i) {
  return fmt::format("{}{:06}", name, i);
}
// A long prefix all domains share: a listing that compares each capability with every
// translation pays for it every time, one that looks each translation up once pays once.
const std::string kCommonPrefix(100, 'x');

// `count` providers of `capability`, each a vantle of its own at a socket of its own, numbered
// from `first`. Nothing listens there: the listings read the registry, they call no one.
void register_providers(const PrivateServer& server, const std::string& capability,
                        std::size_t first, std::size_t count) {
  std::vector<bj::object> calls;
  for (std::size_t i = first; i < first + count; ++i) {
    const std::string name = numbered(capability, i);
    calls.push_back(
        {{"method", "capability.register"},
         {"params", {{"capability", capability}, {"vantle", name}, {"socket", "/n/" + name}}}});
  }
  send_batches(server, calls);
}

// One announcement of methods "m<prefix><i>.op" for i from `first` below `end`: a capability
// and a translation each.
void announce_methods(const PrivateServer& server, std::size_t first, std::size_t end) {
  bj::array methods;
  for (std::size_t i = first; i < end; ++i) {
    methods.emplace_back(numbered("m" + kCommonPrefix, i) + ".op");
  }
  const std::string name = "announcer" + std::to_string(first);
  const bj::value answer = server.ask(
      "vantle.announce",
      bj::object{{"vantle", name}, {"socket", "/nowhere/" + name + ".sock"}, {"methods", methods}});
  ASSERT_TRUE(answer.as_object().contains("result")) << answer;
}

// A server whose registry holds only what the test registers: its bootstrap graph declares no
// capabilities, in place of the built-in one whose providers would be registered.
PrivateServer bare_server(const TempDir& dir) {
  std::filesystem::create_directories(dir.path() / "graphs");
  std::ofstream(dir.path() / "graphs" / "tower_atomic_bootstrap.toml")
      << "[graph]\nid = \"tower_atomic_bootstrap\"\n[[nodes]]\nid = \"a\"\n"
         "[nodes.operation]\nname = \"log.info\"\n";
  return PrivateServer(dir.path());
}

std::uint64_t above(std::uint64_t ticks, std::uint64_t base) {
  return ticks > base ? ticks - base : 0;
}

// The connections of `providers` discovery vantles to as many security vantles: the first of
// discovery vantles by security vantles (both in list order) up to 10,000 rows, and a mark
// after them with the number of rows left out only when rows were left out.
void expect_bounded_connections(const bj::object& topology, std::size_t providers) {
  const auto& connections = topology.at("connections").as_array();
  const bool truncated = providers * providers > 10'000;
  ASSERT_EQ(connections.size(), std::min<std::size_t>(providers * providers, 10'000));
  std::vector<std::string> members;
  for (const auto& member : topology) members.emplace_back(member.key());
  std::vector<std::string> expected_members = {"connections", "timestamp", "vantles"};
  if (truncated) {
    expected_members.insert(expected_members.begin() + 1,
                            {"connections_omitted", "connections_truncated"});
  }
  EXPECT_EQ(members, expected_members);
  if (truncated) {
    EXPECT_EQ(topology.at("connections_truncated"), true);
    EXPECT_EQ(topology.at("connections_omitted"), providers * providers - 10'000);
  }
  std::vector<bj::string> discovery;
  std::vector<bj::string> security;
  for (const auto& entry : topology.at("vantles").as_array()) {
    const auto& capabilities = entry.at("capabilities").as_array();
    if (capabilities == bj::array{"discovery"}) discovery.push_back(entry.at("id").as_string());
    if (capabilities == bj::array{"security"}) security.push_back(entry.at("id").as_string());
  }
  ASSERT_EQ(discovery.size(), providers);
  ASSERT_EQ(security.size(), providers);
  for (std::size_t k = 0; k < connections.size(); k += 97) {
    const bj::value expected = bj::object{{"connection_type", "security-provider"},
                                          {"from", discovery[k / providers]},
                                          {"latency_ms", nullptr},
                                          {"to", security[k % providers]}};
    EXPECT_EQ(connections[k], expected) << k;
  }
}

// The server's CPU for one call of `method`, less what it cost before the registry grew: at four
// times the size a linear cost is four times as much, a quadratic one sixteen. Each size is
// measured as the least of three calls, and two ticks of slack keep a small figure rounded to
// whole ticks from failing it.
void expect_cost_in_proportion(
    const char* method, std::size_t size,
    const std::function<void(const PrivateServer&, std::size_t from, std::size_t to)>& grow) {
  TempDir dir;
  PrivateServer server = bare_server(dir);
  const auto cpu_of_call = [&] {
    return least_cpu_ticks_of(server.pid(), [&] {
      const bj::value answer = server.ask(method, bj::object{});
      ASSERT_TRUE(answer.as_object().contains("result")) << method;
    });
  };
  const std::uint64_t before = cpu_of_call();
  grow(server, 0, size);
  const std::uint64_t small = above(cpu_of_call(), before);
  grow(server, size, 4 * size);
  const std::uint64_t large = above(cpu_of_call(), before);
  EXPECT_LT(large, 8 * small + 2) << method << " ticks at size " << size << ": " << small << ", at "
                                  << 4 * size << ": " << large << ", before: " << before;
}

// The connections are discovery vantles by security vantles, which grow with the square; what
// the topology builds grows with the vantles and the rows it keeps. On the way it holds its
// bound: 100 by 100 make exactly 10,000 rows, 400 by 400 would make 160,000.
TEST(RequestCostsE2e, TheTopologyCostsInProportionToItsVantlesAndHoldsItsBound) {
  expect_cost_in_proportion("topology.get", 100,
                            [](const PrivateServer& server, std::size_t from, std::size_t to) {
                              register_providers(server, "discovery", from, to - from);
                              register_providers(server, "security", from, to - from);
                              const bj::value topology = server.ask("topology.get", nullptr);
                              expect_bounded_connections(topology.at("result").as_object(), to);
                            });
}

// Each registry endpoint is looked up among the entries listed before it, not compared with
// each of them.
TEST(RequestCostsE2e, TheVantleListCostsInProportionToTheRegistry) {
  expect_cost_in_proportion("topology.vantles", 1'000,
                            [](const PrivateServer& server, std::size_t from, std::size_t to) {
                              register_providers(server, "c", from, to - from);
                            });
}

// Each capability's translations are found in one pass over them, not in a pass per capability.
TEST(RequestCostsE2e, TheCapabilityListCostsInProportionToTheRegistry) {
  expect_cost_in_proportion("capability.list", 1'000,
                            [](const PrivateServer& server, std::size_t from, std::size_t to) {
                              announce_methods(server, from, to);
                            });
}

}  // namespace
}  // namespace halvex::test_support
