// Every method a real `halvex neural-api` knows, asked again and again with large values in the
// members it reads, each a name that exists nowhere (so that what fails is kept as failure texts
// are), and the methods that make records again with names short enough to be taken: the server's
// anonymous memory levels off. A table that keeps what a client sends without a bound in bytes
// grows with every request and never does.
//
// The methods are those of the server's own route table, as `halvex-methods` lists them. Each is
// asked in batches until a batch leaves the memory where it was (kLevelledBytes); one that keeps
// growing through kMaxBatches fails, naming its method and what each batch added. Methods that
// start programs, stop vantles or need peers get the same requests: names that exist nowhere
// start and reach nothing. First, the tables whose entries grow after they are made have their
// entries filled, each to its bound, until the table refuses more (EntryGrower).

#include "e2e/private_server.hpp"
#include "e2e/route_table_rows.hpp"
#include "support/build_paths.hpp"
#include "support/temp_dir.hpp"
#include "support/unix_socket.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvex::test_support {
namespace {
// Unity builds put every file of the end-to-end tests in one unit: the helpers keep to a
// namespace of their own.
namespace soak {

namespace bj = boost::json;
using namespace std::chrono_literals;

// The size of each large value: large enough that a table keeping one per request grows by
// kBatchCalls of them per batch, far above what the allocator's own reuse moves.
constexpr std::size_t kLargeValueBytes = 320 * 1024;
// The size of each name in the requests meant to be taken: within every bound on names.
constexpr std::size_t kNameBytes = 200;
constexpr int kWarmUpCalls = 1;
constexpr int kBatchCalls = 6;
// A batch that adds at most this much has levelled off: a table keeping one large value per call
// adds kBatchCalls * kLargeValueBytes (1.9 MiB) in every batch, while what the allocator keeps
// for itself moves a batch by up to a few MiB now and then, and not in batch after batch.
constexpr std::int64_t kLevelledBytes = 1 << 20;
// Batches a method may take to level off.
constexpr int kMaxBatches = 8;
// What the whole soak may add to the server's anonymous memory: what its records take (a few
// thousand registrations, agents, lifecycle records, routing rows, each bounded in bytes) and
// the allocator's own room. It adds about 15 MiB.
constexpr std::int64_t kBudgetBytes = std::int64_t{64} << 20;

// The route table's names, in its order.
std::vector<std::string> route_table_names() {
  std::vector<std::string> names;
  for (auto& row : route_table_rows()) names.push_back(std::move(row.name));
  return names;
}

// The server's anonymous memory, from /proc/<pid>/status.
std::int64_t anonymous_bytes(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("RssAnon:")) return std::stoll(line.substr(8)) * 1024;
  }
  ADD_FAILURE() << "no RssAnon for pid " << pid;
  return 0;
}

// The params each method is asked with: JSON texts in which every string "$" becomes a fresh
// value. A method takes the templates of its exact name, else those of its family (the text before
// its first "."), else the default. Members a handler does not read are passed over, so a
// template may name every member of its family.
struct Templates {
  std::vector<std::string_view> selectors;  // exact names, or "family." for a family
  std::vector<std::string_view> params;
  // Asked with names to be taken in place of `params`, when they differ.
  std::vector<std::string_view> taken = {};
};

// The members the operations forwarded to other vantles read are theirs; the server reads the
// domain and operation from the name, and passes the rest on.
constexpr std::string_view kForwarded = R"({"args":{"x":"$"},"name":"$","key":"$","id":"$"})";
constexpr std::string_view kGraph =
    R"({"graph_id":"$","execution_id":"$","session_id":"$","id":"$","family_id":"$",)"
    R"("metrics_namespace":"$","node_id":"$"})";
constexpr std::string_view kCapability =
    R"({"capability":"$","domain":"$","operation":"$","method":"$","params":{"x":"$"}})";
constexpr std::string_view kSignal =
    R"({"tier":"$","signal":"$","signal_name":"$","operation":"$","graph_id":"$",)"
    R"("spore_id":"$","params":{"x":"$"}})";
constexpr std::string_view kNiche = R"({"template_id":"$","graph_id":"$","family_id":"$"})";

const std::vector<Templates>& templates() {
  static const std::vector<Templates> table = {
      {{"capability.call"},
       {R"({"capability":"$","operation":"$","args":{"x":"$"}})",
        R"({"capability":"health.check","target":"$"})",
        R"({"capability":"$","operation":"$","gate":"$"})"}},
      {{"capability.register"},
       {R"({"capability":"$","vantle":"$","socket":"$","semantic_mappings":{"$":"$"}})"}},
      {{"gate.register"}, {R"({"gate":"$","endpoint":"$"})"}},
      {{"route.register"},
       {R"({"vantle":"$","transport":"$","capabilities":["$","$"],"gate":"$","source":"$"})"}},
      {{"method.register"}, {R"({"vantle":"$","transport":"$","methods":["$","$"],"source":"$"})"}},
      {{"vantle.announce", "neural_api.vantle_announce"},
       {R"({"vantle":"$","socket":"$","methods":["$"],"capabilities":["$"],"name":"$"})"}},
      {{"neural_api.proxy_http"}, {R"({"url":"$","method":"$","body":"$","headers":{"x":"$"}})"}},
      // The agents' table is bounded in bytes at 64 MiB, which agents of large values would fill,
      // and the listing of a full table is more than a client reads in one line: large values are
      // read and refused for their state, and names to be taken make agents.
      {{"agent.create"},
       {R"({"name":"$","family_id":"$","gates":["$"],"routing_table":{"$":[]},"state":"$"})"},
       {R"({"name":"$","family_id":"$","gates":["$"],"routing_table":{"$":[]},"state":"Active"})"}},
      {{"agent."},
       {R"({"name":"$","agent":"$","target":"$","source":"$","gate_id":"$","capability":"$"})"}},
      {{"graph.save", "neural_api.save_graph"},
       {R"({"graph_id":"$","graph":{"id":"$","nodes":[{"id":"$"}]},"toml":"$"})"}},
      {{"graph.", "neural_api.get_graph", "neural_api.list_graphs", "neural_api.execute_graph",
        "neural_api.execute_pipeline", "neural_api.get_execution_status",
        "neural_api.start_continuous", "neural_api.stop_continuous", "neural_api.pause_continuous",
        "neural_api.resume_continuous", "neural_api.suggest_optimizations", "executor."},
       {kGraph}},
      {{"capability.", "capabilities.", "discovery.", "ipc.", "mcp.", "neural_api.",
        "weight_health"},
       {kCapability}},
      {{"lifecycle.", "halvex."}, {R"({"name":"$","socket_path":"$","reason":"$","node_id":"$"})"}},
      {{"composition.test_swap"}, {R"({"binary_path":"$","version":"$"})"}},
      {{"composition.", "deploy."},
       {R"({"composition":"$","graph_id":"$","name":"$","tiers":["$"],"error":"$"})"}},
      {{"inference."},
       {R"({"name":"$","model":"$","prompt":"$","endpoint":"$","capabilities":["$"]})"}},
      {{"protocol."},
       {R"({"vantle_id":"$","from":"$","to":"$","reason":"$","json_rpc_socket":"$",)"
        R"("tarpc_socket":"$","capabilities":["$"]})"}},
      {{"signal.", "nucleus.", "spore.", "neural_api.signal_dispatch", "neural_api.signal_list",
        "neural_api.signal_schema"},
       {kSignal}},
      {{"niche.", "neural_api.deploy_niche", "neural_api.list_niche_templates"}, {kNiche}},
      {{"cleanup."}, {R"({"socket_dir":"$"})"}},
      {{"manifest."}, {R"({"gate_id":"$","manifest_path":"$"})"}},
      {{"zrqn."},
       {R"({"client_nonce":"$","ciphers":["$"],"preferred_cipher":"$","session_id":"$"})"}},
      {{"tower.", "node.", "nest.", "content.", "dag.", "spine.", "entry.", "session.", "braid.",
        "meta.", "mesh.", "punch.", "stun.", "relay.", "onion."},
       {kForwarded}},
  };
  return table;
}

const Templates kDefault{{}, {R"({"name":"$","id":"$","params":{"x":"$"}})"}};

const Templates& templates_for(std::string_view method) {
  for (const auto& entry : templates()) {
    for (const auto selector : entry.selectors) {
      if (selector == method) return entry;
    }
  }
  const auto dot = method.find('.');
  const std::string_view family = method.substr(0, dot == std::string_view::npos ? 0 : dot + 1);
  for (const auto& entry : templates()) {
    for (const auto selector : entry.selectors) {
      if (!family.empty() && selector == family) return entry;
    }
  }
  return kDefault;
}

// Fresh values: every one a name that exists nowhere, of the size asked.
class Values {
 public:
  explicit Values(std::size_t bytes) : bytes_(bytes) {}
  std::string next() {
    std::string value = fmt::format("soak{}-", ++count_);
    value.resize(std::max(bytes_, value.size()), 'q');
    return value;
  }

 private:
  std::size_t bytes_;
  std::uint64_t count_ = 0;
};

bj::value filled(const bj::value& shape, Values& values) {
  if (shape.is_string()) {
    return shape.get_string() == "$" ? bj::value(values.next()) : shape;
  }
  if (shape.is_array()) {
    bj::array out;
    for (const auto& element : shape.get_array()) out.push_back(filled(element, values));
    return out;
  }
  if (shape.is_object()) {
    bj::object out;
    for (const auto& member : shape.get_object()) {
      const std::string key = member.key() == "$" ? values.next() : std::string(member.key());
      out[key] = filled(member.value(), values);
    }
    return out;
  }
  return shape;
}

// The methods that make records of what they are given: they are asked with names short enough to
// be taken too, so that what a record brings with it is there to grow.
const std::set<std::string_view> kRecordMakers = {"agent.create",
                                                  "capability.register",
                                                  "gate.register",
                                                  "route.register",
                                                  "method.register",
                                                  "vantle.announce",
                                                  "neural_api.vantle_announce",
                                                  "lifecycle.register",
                                                  "inference.register_provider",
                                                  "protocol.register_vantle",
                                                  "protocol.register_connection",
                                                  "protocol.record_request",
                                                  "graph.save",
                                                  "neural_api.save_graph",
                                                  "capability.call",
                                                  "zrqn.negotiate",
                                                  "deploy.result"};

// The tables whose entries grow after they are made (windows, histories, lists inside an entry)
// are filled entry after entry, each entry's growing parts to their bound, until the table
// refuses a new entry. The server runs with their bounds in bytes lowered (kLoweredBounds), so
// that this comes after a few entries; a table whose entries are bounded only in number takes
// kMaxGrownEntries of them without refusing one.
struct EntryGrower {
  const char* table;
  // The method and params that make entry `n`.
  std::function<std::pair<std::string, bj::value>(std::size_t n)> make;
  // The batches (JSON-RPC batch arrays) that fill entry `n`'s growing parts.
  std::function<std::vector<bj::array>(std::size_t n)> fill;
};

// A request as a member of a batch.
bj::object batch_member(std::string_view method, bj::value params, std::size_t id) {
  return {{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}, {"id", id}};
}

// A connection's window holds its last 1,024 latencies.
constexpr std::size_t kLatencyWindow = 1024;
constexpr std::size_t kMaxGrownEntries = 64;
// About 7 connections with full windows and names of kNameBytes.
constexpr const char* kLivingGraphBytes = "65536";

std::string grown_name(std::string_view what, std::size_t n) {
  std::string name = fmt::format("soak-{}-{}-", what, n);
  name.resize(kNameBytes, 'g');
  return name;
}

const std::vector<EntryGrower>& entry_growers() {
  static const std::vector<EntryGrower> growers = {
      {"living graph connections",
       [](std::size_t n) {
         return std::pair<std::string, bj::value>{
             "protocol.register_connection",
             bj::object{{"from", grown_name("from", n)}, {"to", grown_name("to", 0)}}};
       },
       [](std::size_t n) {
         std::vector<bj::array> batches(2);
         for (std::size_t i = 0; i < kLatencyWindow; ++i) {
           batches[i % 2].push_back(batch_member(
               "protocol.record_request",
               bj::object{
                   {"from", grown_name("from", n)}, {"to", grown_name("to", 0)}, {"latency_us", i}},
               i));
         }
         return batches;
       }},
  };
  return growers;
}

// The methods asked after the others: stopping every vantle would change what others answer.
const std::set<std::string_view> kAskedLast = {"lifecycle.shutdown_all"};
// Asked once, at the end: from then on the server takes only secure connections, which this
// test's plain requests are not.
const std::set<std::string_view> kAskedOnceAtTheEnd = {"zrqn.escalate"};

}  // namespace soak

using namespace soak;

TEST(TableBoundsSoakE2e, EveryMethodLevelsOffWithLargeValuesAndNamesThatExistNowhere) {
  std::vector<std::string> methods = route_table_names();
  ASSERT_GT(methods.size(), 100u);
  std::vector<std::string> at_the_end;
  std::erase_if(methods, [&](const std::string& name) {
    if (!kAskedOnceAtTheEnd.contains(name)) return false;
    at_the_end.push_back(name);
    return true;
  });
  std::stable_partition(methods.begin(), methods.end(),
                        [](const std::string& name) { return !kAskedLast.contains(name); });

  TempDir dir;
  // Freed memory goes straight back to the allocator, whatever build the server is: a sanitizer
  // that held it back for a while would look like a table that grows.
  const char* inherited = std::getenv("ASAN_OPTIONS");
  std::string sanitizer = inherited != nullptr ? std::string(inherited) + ":" : std::string();
  sanitizer += "quarantine_size_mb=0";
  PrivateServer server(dir.path(), {.family_id = "soak",
                                    .env = {{"HALVEX_ZRQN_ENFORCE", "0"},
                                            {"ASAN_OPTIONS", sanitizer},
                                            {"HALVEX_LIVING_GRAPH_BYTES", kLivingGraphBytes}}});
  // Whether the server answered `method` with a result or an error; what went wrong otherwise.
  const auto answered = [&](std::string_view method, const bj::value& params) -> std::string {
    try {
      const bj::value answer = server.ask(method, params);
      const bj::object* reply = answer.if_object();
      if (reply != nullptr && (reply->contains("result") || reply->contains("error"))) return {};
      return "no result and no error";
    } catch (const std::exception& failure) {
      return failure.what();
    }
  };
  ASSERT_EQ(answered("health.liveness", nullptr), "");
  const std::int64_t start = anonymous_bytes(server.pid());

  // Sends one batch on a connection of its own: what went wrong, if anything.
  const auto sent = [&](const bj::array& batch) -> std::string {
    auto client = LineClient::connect_unix(server.socket());
    if (!client) return "cannot connect";
    if (!client->send_line(bj::serialize(batch))) return "cannot send";
    const auto line = client->read_line(std::chrono::seconds(60));
    if (!line || !*line) return "no answer to a batch";
    return {};
  };
  // Grows the entries of `grower` until its table refuses one: what kept it from doing so.
  const auto grow = [&](const EntryGrower& grower) -> std::string {
    for (std::size_t n = 0; n < kMaxGrownEntries; ++n) {
      const auto [method, params] = grower.make(n);
      const bj::value answer = server.ask(method, params);
      if (answer.as_object().contains("error")) {
        if (n == 0) return "it refused its first entry: " + bj::serialize(answer);
        // Full: filling its entries again must leave the memory where it was.
        const std::int64_t before = anonymous_bytes(server.pid());
        for (std::size_t again = 0; again < n; ++again) {
          for (const auto& batch : grower.fill(again)) {
            if (auto failed = sent(batch); !failed.empty()) return failed;
          }
        }
        const std::int64_t added = anonymous_bytes(server.pid()) - before;
        if (added > kLevelledBytes) {
          return fmt::format("filling its {} entries again added {} bytes", n, added);
        }
        return {};
      }
      for (const auto& batch : grower.fill(n)) {
        if (auto failed = sent(batch); !failed.empty()) return failed;
      }
    }
    return fmt::format("it took {} entries with their parts filled and refused none",
                       kMaxGrownEntries);
  };
  for (const auto& grower : entry_growers()) EXPECT_EQ(grow(grower), "") << grower.table;

  struct Kind {
    const char* what;
    std::size_t bytes;
  };
  const Kind kinds[] = {{"large values", kLargeValueBytes}, {"names to be taken", kNameBytes}};
  // Asks `method` with `shape` filled by `values` until a batch has levelled off: what kept it
  // from levelling off, if anything.
  const auto soak = [&](const std::string& method, const bj::value& shape,
                        Values& values) -> std::string {
    for (int i = 0; i < kWarmUpCalls; ++i) {
      if (auto failed = answered(method, filled(shape, values)); !failed.empty()) return failed;
    }
    std::vector<std::int64_t> added;
    while (added.size() < kMaxBatches) {
      const std::int64_t before = anonymous_bytes(server.pid());
      for (int i = 0; i < kBatchCalls; ++i) {
        if (auto failed = answered(method, filled(shape, values)); !failed.empty()) return failed;
      }
      added.push_back(anonymous_bytes(server.pid()) - before);
      if (added.back() <= kLevelledBytes) return {};
    }
    return fmt::format("it kept growing; each batch of {} added (bytes): {}", kBatchCalls,
                       fmt::join(added, ", "));
  };
  for (const auto& method : methods) {
    const Templates& shapes = templates_for(method);
    for (const auto& kind : kinds) {
      const bool taken = kind.bytes == kNameBytes;
      if (taken && !kRecordMakers.contains(method)) continue;
      for (const auto shape_text : taken && !shapes.taken.empty() ? shapes.taken : shapes.params) {
        Values values(kind.bytes);
        EXPECT_EQ(soak(method, bj::parse(shape_text), values), "")
            << method << " with " << kind.what << " in " << shape_text;
      }
    }
  }
  const std::int64_t added = anonymous_bytes(server.pid()) - start;
  EXPECT_LE(added, kBudgetBytes) << "the soak added " << added / (1 << 20) << " MiB";
  EXPECT_EQ(answered("health.liveness", nullptr), "") << "the server still serves";
  for (const auto& method : at_the_end) {
    Values large(kLargeValueBytes);
    EXPECT_EQ(answered(method, filled(bj::parse(kDefault.params.front()), large)), "") << method;
  }
}

}  // namespace
}  // namespace halvex::test_support
