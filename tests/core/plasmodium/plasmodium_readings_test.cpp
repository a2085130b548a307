// The pure readings of the collective: addresses, replies of peers and vantles, the family's
// peer list and the totals.

#include "core/plasmodium/collective.hpp"
#include "core/plasmodium/local_gate.hpp"
#include "core/plasmodium/peers.hpp"
#include "core/plasmodium/remote.hpp"
#include "support/env_scope.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace halvex::core::plasmodium {
namespace {

namespace bj = boost::json;
using test_env::EnvScope;

TEST(RemoteAddress, SplitsAtTheLastColon) {
  const struct {
    const char* address;
    const char* host;
    std::uint16_t port;
  } cases[] = {
      {"10.0.0.7", "10.0.0.7", 8080},        {"10.0.0.7:9000", "10.0.0.7", 9000},
      {"10.0.0.7:+9000", "10.0.0.7", 9000},  {"10.0.0.7:65535", "10.0.0.7", 65535},
      {"10.0.0.7:65536", "10.0.0.7", 8080},  {"10.0.0.7:http", "10.0.0.7", 8080},
      {"10.0.0.7:", "10.0.0.7", 8080},       {"10.0.0.7:+", "10.0.0.7", 8080},
      {"10.0.0.7:-1", "10.0.0.7", 8080},     {":7000", "", 7000},
      {"[fd00::1]:7000", "[fd00::1]", 7000}, {"a:b:7000", "a:b", 7000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_host_port(c.address, 8080), (HostPort{c.host, c.port})) << c.address;
  }
}

TEST(RemoteAddress, TheMeshPortComesFromTheEnvironment) {
  EnvScope env;
  // Cleared first, so that a value set where the tests run cannot stand in for the default.
  env.unset("LYRION_MESH_PORT");
  EXPECT_EQ(mesh_port_from_env(), 8080);
  const struct {
    const char* value;
    std::uint16_t port;
  } cases[] = {{"9100", 9100}, {"70000", 8080}, {"mesh", 8080}, {"", 8080}, {"+7", 7}};
  // A value that is no port falls back whole: 70000 gives 8080 and is not wrapped to 4464.
  for (const auto& c : cases) {
    env.set("LYRION_MESH_PORT", c.value);
    EXPECT_EQ(mesh_port_from_env(), c.port) << c.value;
  }
}

// The ssh: prefix is matched in lower case only, and any user part goes up to the last @, so
// ssh:a@b@host8:22 leaves host8:22. A port stays in the target, and an address without the prefix
// comes back unchanged.
TEST(RemoteAddress, SshPeersAreProbedAtTheirHost) {
  const struct {
    const char* address;
    const char* target;
  } cases[] = {
      {"ssh:admin@host7", "host7"},       {"ssh:admin@10.0.0.7", "10.0.0.7"},
      {"ssh:10.0.0.7", "10.0.0.7"},       {"ssh:", ""},
      {"ssh:a@b@host8:22", "host8:22"},   {"SSH:admin@host7", "SSH:admin@host7"},
      {"10.0.0.2:9000", "10.0.0.2:9000"},
  };
  for (const auto& c : cases) EXPECT_EQ(probe_target(c.address), c.target) << c.address;
}

// The reply lists b before a, yet the result is sorted by name. Health is the exact text
// "healthy", so "Healthy" and "ok" count as unhealthy. A version that is no string is dropped
// without losing the entry, and a service that is no object, like d, stays listed as unhealthy.
TEST(RemoteReplies, ServicesReadInNameOrder) {
  const auto vantles = vantles_from_lifecycle_status(
      bj::parse(R"({"services":{"b":{"status":"healthy","version":"1.0"},"a":{"status":"Healthy"},)"
                R"("c":{"status":"ok","version":3},"d":"healthy","e":{"status":"healthy"}}})"));
  const std::vector<types::VantleStatus> expected{
      {"a", false, std::nullopt}, {"b", true, "1.0"},        {"c", false, std::nullopt},
      {"d", false, std::nullopt}, {"e", true, std::nullopt},
  };
  EXPECT_EQ(vantles, expected);
  // A reply without an object under "services" is an empty list, not an error.
  for (const char* shape :
       {R"({"services":[]})", R"({"services":{}})", R"([])", "null", R"({"vantles":{"a":{}}})"}) {
    EXPECT_TRUE(vantles_from_lifecycle_status(bj::parse(shape)).empty()) << shape;
  }
}

// One bad member costs only itself. In the second case two of the four GPU entries survive, which
// fits dropping the nameless object and the bare 7, while a missing or negative vram_mb does not
// cost B its place. Amounts must be whole and not negative: 15.5, 1e3, -1 and "8" all read as 0.
TEST(RemoteReplies, ComputeAndLoadDegradeMemberByMember) {
  const struct {
    const char* reply;
    std::size_t gpus;
    std::uint64_t ram_gb;
    std::uint64_t cpu_cores;
  } cases[] = {
      {R"({"gpus":[{"name":"A100","vram_mb":81920,"gate_id":"x"}],"ram_gb":64,"cpu_cores":32})", 1,
       64, 32},
      {R"({"gpus":[{"name":"A"},{"vram_mb":1},7,{"name":"B","vram_mb":-1}],"ram_gb":15.5,)"
       R"("cpu_cores":"8"})",
       2, 0, 0},
      {R"({"gpus":{"name":"A"},"ram_gb":-1,"cpu_cores":4})", 0, 0, 4},
      {R"({"ram_gb":1e3})", 0, 0, 0},
      {R"([1,2,3])", 0, 0, 0},
  };
  for (const auto& c : cases) {
    const auto compute = compute_from_reply(bj::parse(c.reply), "b");
    EXPECT_EQ(compute.gpus.size(), c.gpus) << c.reply;
    EXPECT_EQ(compute.ram_gb, c.ram_gb) << c.reply;
    EXPECT_EQ(compute.cpu_cores, c.cpu_cores) << c.reply;
    // The gate that was asked owns the GPUs: the first reply claims gate_id x, and b replaces it.
    for (const auto& gpu : compute.gpus) EXPECT_EQ(gpu.gate_id, "b") << c.reply;
  }
  EXPECT_EQ(compute_from_reply(bj::parse(cases[0].reply), "b").gpus[0],
            (types::GpuInfo{"A100", 81920, "b"}));

  const struct {
    const char* reply;
    double load;
  } loads[] = {{R"({"load":0.25})", 0.25}, {R"({"load":2})", 2.0},    {R"({"load":-1})", -1.0},
               {R"({"load":"0.5"})", 0.0}, {R"({"load":null})", 0.0}, {"0.5", 0.0}};
  // The load is not clamped, so 2 and -1 pass through, and an integer is taken as a double. Text,
  // null or a reply that is no object gives 0.
  for (const auto& c : loads) EXPECT_EQ(load_from_reply(bj::parse(c.reply)), c.load) << c.reply;
}

// What a probe keeps of one gate is bounded in bytes, so that the peers the view probes one after
// another keep no more together than a reply carries: the first vantles by name, then the first
// GPUs, each list cut where the next entry no longer fits, and the entries left out counted.
TEST(RemoteReplies, AGatesListsAreKeptWithinTheirRoom) {
  // Names are padded to about 95 bytes so that a small room fills after a few dozen entries. The
  // zero-padded index makes name order the same as the order of insertion.
  const auto gate_of = [](std::size_t vantles, std::size_t gpus) {
    types::GateInfo gate;
    gate.gate_id = "b";
    for (std::size_t i = 0; i < vantles; ++i) {
      gate.vantles.push_back({fmt::format("v{:03}-{}", i, std::string(90, 'x')), true, "1.0"});
    }
    for (std::size_t i = 0; i < gpus; ++i) {
      gate.compute.gpus.push_back({fmt::format("gpu{}-{}", i, std::string(90, 'g')), 1024, "b"});
    }
    return gate;
  };
  enum class Kept { kAll, kSome, kNone };
  // By the measure at the end of this test a vantle takes 138 bytes. Of 1000 vantles at most 29
  // fit in 4096 bytes (4002), and the 94 bytes left are fewer than one GPU's name. Ten vantles
  // take 1380 bytes, which leaves room for some of the GPUs but not for 100.
  const struct {
    std::size_t vantles, gpus, room;
    Kept vantles_kept, gpus_kept;
  } cases[] = {
      {3, 2, 64 * 1024, Kept::kAll, Kept::kAll},
      {1000, 100, 4096, Kept::kSome, Kept::kNone},
      {10, 100, 4096, Kept::kAll, Kept::kSome},
  };
  const auto kept_as = [](std::size_t kept, std::size_t whole) {
    return kept == whole ? Kept::kAll : kept == 0 ? Kept::kNone : Kept::kSome;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} vantles, {} GPUs in {} bytes", c.vantles, c.gpus, c.room));
    types::GateInfo gate = gate_of(c.vantles, c.gpus);
    // Copied before the cut, because keep_gate_lists shortens the gate in place.
    const types::GateInfo whole = gate;
    const GateListsLeftOut left_out = keep_gate_lists(gate, c.room);
    EXPECT_EQ(kept_as(gate.vantles.size(), c.vantles), c.vantles_kept);
    EXPECT_EQ(kept_as(gate.compute.gpus.size(), c.gpus), c.gpus_kept);
    // Nothing vanishes silently: what was kept and what was counted as left out add up to the
    // original length.
    EXPECT_EQ(gate.vantles.size() + left_out.vantles, c.vantles);
    EXPECT_EQ(gate.compute.gpus.size() + left_out.gpus, c.gpus);
    // What stays is an unbroken start of the original list, so no later, shorter entry may be
    // slipped in after the cut.
    EXPECT_TRUE(std::equal(gate.vantles.begin(), gate.vantles.end(), whole.vantles.begin()));
    EXPECT_TRUE(
        std::equal(gate.compute.gpus.begin(), gate.compute.gpus.end(), whole.compute.gpus.begin()));
    // What it kept, written as the view writes it, fits the room.
    std::size_t written = 0;
    for (const auto& vantle : gate.vantles) {
      written += fmt::format(R"({{"healthy":true,"name":"{}","version":"{}"}},)", vantle.name,
                             vantle.version.value_or(""))
                     .size();
    }
    for (const auto& gpu : gate.compute.gpus) {
      // The extra byte is the comma between entries.
      written += bj::serialize(bj::value_from(gpu)).size() + 1;
    }
    EXPECT_LE(written, c.room);
  }
}

TEST(LocalVantles, NamesAndHealthComeFromSocketAndAnswer) {
  const struct {
    const char* file;
    const char* name;
  } names[] = {{"/run/v/ferrox-f1.sock", "ferrox"},
               {"/run/v/mesh-node-f1.sock", "mesh-node"},
               {"/run/v/-f1.sock", ""}};
  // The name is the file name less the family's ending, here -f1.sock. Hyphens inside the name
  // survive, as in mesh-node, and a file that is nothing but the ending gives an empty name.
  for (const auto& c : names) EXPECT_EQ(vantle_name_of_socket(c.file, "f1"), c.name) << c.file;

  const struct {
    const char* result;  // nullptr: the call failed
    bool healthy;
    std::optional<std::string> version;
  } answers[] = {
      {R"({"status":"healthy","version":"1.4.2"})", true, "1.4.2"},
      {R"({"status":"Healthy","version":"1.4.2"})", false, "1.4.2"},
      {R"({"status":"ok"})", false, std::nullopt},
      {R"({"status":"healthy","version":1})", true, std::nullopt},
      {R"({"healthy":true})", false, std::nullopt},
      {R"("healthy")", false, std::nullopt},
      {nullptr, false, std::nullopt},
  };
  // Version and health are read apart from each other: "Healthy" is unhealthy but keeps its 1.4.2.
  // A failed call still yields a vantle with its name, unhealthy and without a version, so it does
  // not drop out of the list.
  for (const auto& c : answers) {
    const secure_channel::CallResult reply =
        c.result != nullptr
            ? secure_channel::CallResult(bj::parse(c.result))
            : secure_channel::CallResult(ipc::IpcError(ipc::IpcError::MissingResult{"v"}));
    const auto vantle = vantle_from_health("v", reply);
    EXPECT_EQ(vantle, (types::VantleStatus{"v", c.healthy, c.version}))
        << (c.result ? c.result : "(failed)");
  }
}

// An entry needs both node_id and address as strings, otherwise it is skipped. The order of the
// reply is kept.
TEST(FamilyPeers, MeshRepliesKeepOnlyWholePeers) {
  const auto peers = peers_from_mesh_reply(
      bj::parse(R"({"peers":[{"node_id":"b","address":"10.0.0.2"},{"node_id":"c"},7,)"
                R"({"node_id":"b","address":"10.0.0.9"},{"node_id":1,"address":"x"}]})"));
  EXPECT_EQ(peers, (std::vector<PeerInfo>{{"b", "10.0.0.2"}, {"b", "10.0.0.9"}}))
      << "duplicates of the mesh stay";
  for (const char* shape : {R"({"peers":{}})", R"([])", R"({"nodes":[]})"}) {
    EXPECT_TRUE(peers_from_mesh_reply(bj::parse(shape)).empty()) << shape;
  }
}

// The list is cut at commas, each entry is trimmed outside only, and blank ones are skipped. The
// first @ parts id from address, so x@y@z is x at y@z, and without an @ the text serves as both.
// An id already present wins, whether it came from the mesh or earlier in the list. Trimming
// covers Unicode spaces too.
TEST(FamilyPeers, ListedPeersAddWhatTheMeshDidNotName) {
  const struct {
    std::vector<PeerInfo> mesh;
    const char* listed;
    std::vector<PeerInfo> peers;
  } cases[] = {
      {{},
       "b@10.0.0.2 , ,c@10.0.0.3:9000,10.0.0.4",
       {{"b", "10.0.0.2"}, {"c", "10.0.0.3:9000"}, {"10.0.0.4", "10.0.0.4"}}},
      {{{"b", "10.0.0.9"}}, "b@10.0.0.2,c@10.0.0.3", {{"b", "10.0.0.9"}, {"c", "10.0.0.3"}}},
      {{}, "x@y@z", {{"x", "y@z"}}},
      {{}, " x @ y ", {{"x ", " y"}}},
      {{}, "c@h1,c@h2", {{"c", "h1"}}},
      {{}, "\u00a0d@h\u2003,", {{"d", "h"}}},
      {{}, "", {}},
  };
  for (const auto& c : cases) {
    auto peers = c.mesh;
    add_listed_peers(peers, c.listed);
    EXPECT_EQ(peers, c.peers) << c.listed;
  }
}

// Builds one gate with the members the totals are made from; the rest keep their defaults.
types::GateInfo gate(std::string id, bool reachable, std::vector<types::GpuInfo> gpus,
                     std::uint64_t ram_gb, std::vector<std::string> models,
                     std::vector<types::VantleStatus> vantles) {
  types::GateInfo g;
  g.gate_id = std::move(id);
  g.reachable = reachable;
  g.compute.gpus = std::move(gpus);
  g.compute.ram_gb = ram_gb;
  g.models = std::move(models);
  g.vantles = std::move(vantles);
  return g;
}

// Gate c is unreachable, so its GPU, its 99 GB, m3 and vimble leave no trace, and RAM is 31 + 15 =
// 46.
TEST(CollectiveTotals, OnlyReachableGatesCount) {
  const std::vector<types::GateInfo> gates{
      gate("alpha", true, {{"A", 1, "alpha"}, {"B", 2, "alpha"}}, 31, {"m1", "m2", "m1"},
           {{"ferrox", true, std::nullopt}, {"custom", true, std::nullopt}}),
      gate("b", true, {{"C", 3, "b"}}, 15, {"m2"},
           {{"lyrion", true, std::nullopt},
            {"ferrox", true, std::nullopt},
            {"corlath", false, std::nullopt}}),
      gate("c", false, {{"D", 4, "c"}}, 99, {"m3"}, {{"vimble", true, std::nullopt}}),
  };
  const auto collective = plasmodium_group_capabilities(gates);
  EXPECT_EQ(collective.total_gpus, 3u);
  EXPECT_EQ(collective.gpus,
            (std::vector<types::GpuInfo>{{"A", 1, "alpha"}, {"B", 2, "alpha"}, {"C", 3, "b"}}));
  EXPECT_EQ(collective.total_ram_gb, 46u);
  // Models are counted by distinct name, but the gates are listed once per mention: alpha names m1
  // twice and so appears twice under it.
  EXPECT_EQ(collective.total_models, 2u);
  EXPECT_EQ(collective.models,
            (std::vector<types::ModelAvailability>{{"m1", 0, "", {"alpha", "alpha"}},
                                                   {"m2", 0, "", {"alpha", "b"}}}));
  // Capabilities come sorted and without repeats, though ferrox runs on two gates. The vantle
  // custom is carried under its own name.
  EXPECT_EQ(collective.capabilities,
            (std::vector<std::string>{"crypto", "custom", "discovery", "network", "security"}));

  // No gates at all gives the same value as a default-constructed record.
  const auto none = plasmodium_group_capabilities({});
  EXPECT_EQ(none, types::CollectiveCapabilities{});
}

}  // namespace
}  // namespace halvex::core::plasmodium
