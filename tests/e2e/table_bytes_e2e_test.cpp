// What a real `halvex neural-api` keeps for requests that carry large values: the routing
// metrics, the method counts, the translation index, the learned-routing rows and the execution
// records each hold a bounded share of what a request brings, so the server's anonymous memory
// stays within a stated budget however many such requests come. Each test has a server of its
// own, so that what one keeps never weighs on another's figures.

#include "e2e/private_server.hpp"
#include "support/standin_process.hpp"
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
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::test_support {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

// The server's anonymous resident memory in KiB, as the kernel counts it.
std::size_t anonymous_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("RssAnon:")) return std::strtoull(line.c_str() + 8, nullptr, 10);
  }
  ADD_FAILURE() << "no RssAnon for " << pid;
  return 0;
}

// Growth past `base` in MiB, rounded down.
std::size_t grown_mib(pid_t pid, std::size_t base_kib) {
  const std::size_t now = anonymous_kib(pid);
  return now > base_kib ? (now - base_kib) / 1024 : 0;
}

// The requests as JSON-RPC batches of at most `per_batch`, each on a connection of its own and
// answered before the next is sent; the answers in request order.
std::vector<bj::value> send_batches(const PrivateServer& server,
                                    const std::vector<bj::object>& calls,
                                    std::size_t per_batch = 100) {
  std::vector<bj::value> answers;
  for (std::size_t begin = 0; begin < calls.size(); begin += per_batch) {
    auto client = LineClient::connect_unix(server.socket()).value();
    bj::array batch;
    for (std::size_t i = begin; i < std::min(calls.size(), begin + per_batch); ++i) {
      bj::object call = calls[i];
      call["jsonrpc"] = "2.0";
      call["id"] = i;
      batch.push_back(std::move(call));
    }
    EXPECT_TRUE(client.send_line(bj::serialize(batch)));
    const auto line = client.read_line(300s).value();
    if (!line) {
      ADD_FAILURE() << "no answer to the batch from " << begin;
      return answers;
    }
    bj::value parsed = bj::parse(*line);
    std::vector<bj::value> part(parsed.as_array().begin(), parsed.as_array().end());
    std::sort(part.begin(), part.end(), [](const bj::value& a, const bj::value& b) {
      return a.at("id").to_number<std::size_t>() < b.at("id").to_number<std::size_t>();
    });
    answers.insert(answers.end(), part.begin(), part.end());
  }
  return answers;
}

std::string numbered(std::string_view name, std::size_t i) {
  return fmt::format("{}{:06}", name, i);
}

// Freed memory goes back to the allocator at once, as in the release build: the sanitizer's
// quarantine would otherwise count every large reply as kept.
EnvChanges measured_env() {
  const char* inherited = std::getenv("ASAN_OPTIONS");
  std::string options = inherited != nullptr ? inherited : "";
  if (!options.empty()) options += ":";
  options += "quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
  return {{"ASAN_OPTIONS", options}};
}

// A server of the test's own, its memory measured as the release build's would be.
PrivateServer measured_server(const TempDir& dir, EnvChanges env = {}) {
  PrivateServerOptions options;
  options.env = measured_env();
  options.env.insert(options.env.end(), env.begin(), env.end());
  return PrivateServer(dir.path(), std::move(options));
}

// `count` providers: capability `capability_of(i)` for vantle `vantle_of(i)` at `socket`.
template <class CapabilityOf, class VantleOf>
void register_providers(const PrivateServer& server, std::size_t count,
                        const CapabilityOf& capability_of, const VantleOf& vantle_of,
                        const std::string& socket) {
  std::vector<bj::object> calls;
  for (std::size_t i = 0; i < count; ++i) {
    calls.push_back(
        {{"method", "capability.register"},
         {"params",
          {{"capability", capability_of(i)}, {"vantle", vantle_of(i)}, {"socket", socket}}}});
  }
  for (const auto& answer : send_batches(server, calls, 1'000)) {
    ASSERT_TRUE(answer.as_object().contains("result")) << answer;
  }
}

// A failed lookup's metric keeps the start of its failure text, whose list of every registered
// capability is 250 KB here, and a called method's count keeps the start of its 1 MB name: 120
// such lookups and 24 such calls would keep 55 MB whole. The budget is 16 MiB.
TEST(TableBytesE2e, RoutingMetricsAndMethodCountsKeepTheStartOfLongTexts) {
  TempDir dir;
  PrivateServer server = measured_server(dir);
  const std::string long_name(240, 'c');
  register_providers(
      server, 1'000, [&](std::size_t i) { return numbered(long_name, i); },
      [](std::size_t i) { return numbered("v", i); }, "/n/v.sock");

  const auto resolves = [&](std::size_t first, std::size_t count) {
    std::vector<bj::object> calls;
    for (std::size_t i = first; i < first + count; ++i) {
      calls.push_back(
          {{"method", "capability.resolve"}, {"params", {{"capability", numbered("absent", i)}}}});
    }
    const auto answers = send_batches(server, calls, 50);
    ASSERT_EQ(answers.size(), count);
    const std::string_view error = answers.back().at("error").at("message").as_string();
    EXPECT_TRUE(error.find("not registered. Available: ") != std::string_view::npos)
        << error.substr(0, 200);
    EXPECT_GT(error.size(), 200'000u);
  };
  const auto calls_with_long_names = [&](std::size_t first, std::size_t count) {
    std::vector<bj::object> calls;
    for (std::size_t i = first; i < first + count; ++i) {
      calls.push_back({{"method", "capability.call"},
                       {"params",
                        {{"capability", numbered("", i) + std::string(1 << 20, 'n')},
                         {"operation", "op"},
                         {"args", bj::object{}}}}});
    }
    ASSERT_EQ(send_batches(server, calls, 4).size(), count);
  };

  resolves(0, 20);
  calls_with_long_names(0, 4);
  const std::size_t base = anonymous_kib(server.pid());
  resolves(20, 120);
  calls_with_long_names(4, 24);
  EXPECT_LE(grown_mib(server.pid(), base), 16u);

  // What is kept still says what happened.
  const bj::value metrics = server.ask("capability.metrics", bj::object{});
  const auto& rows = metrics.at("result").at("metrics").as_array();
  ASSERT_FALSE(rows.empty()) << metrics;
  const auto& last = rows.back().as_object();
  EXPECT_EQ(last.at("capability"), bj::value(bj::string(numbered("absent", 139))));
  EXPECT_EQ(last.at("success"), false);
  const std::string_view kept = last.at("error").as_string();
  EXPECT_TRUE(kept.starts_with("Capability 'absent000139' not registered. Available: "))
      << kept.substr(0, 200);
  EXPECT_LE(kept.size(), 512u);

  const bj::value utilization = server.ask("neural_api.utilization", bj::object{});
  EXPECT_EQ(utilization.at("result").at("tracked_methods"), 28) << utilization;
  for (const auto& row : utilization.at("result").at("hot_methods").as_array()) {
    EXPECT_LE(row.at("method").as_string().size(), 256u);
  }
}

// 400 vantles take the same 64 translations over, one after another, with names of 250 bytes:
// each name is listed once, under the vantle that holds it now, where the index would otherwise
// hold every vantle's list (65 MB). The budget is 8 MiB.
TEST(TableBytesE2e, ATranslationTakenOverIsListedOnlyUnderItsNewProvider) {
  TempDir dir;
  PrivateServer server = measured_server(dir);
  bj::array methods;
  for (std::size_t i = 0; i < 64; ++i) {
    methods.emplace_back(numbered("takeover." + std::string(240, 'm'), i));
  }
  const auto take_over = [&](std::size_t first, std::size_t count) {
    std::vector<bj::object> calls;
    for (std::size_t i = first; i < first + count; ++i) {
      const std::string vantle = numbered("p", i);
      calls.push_back({{"method", "method.register"},
                       {"params",
                        {{"vantle", vantle},
                         {"transport", "unix:///n/" + vantle + ".sock"},
                         {"methods", methods}}}});
    }
    for (const auto& answer : send_batches(server, calls, 50)) {
      ASSERT_TRUE(answer.as_object().contains("result")) << answer;
    }
  };

  take_over(0, 50);
  const std::size_t base = anonymous_kib(server.pid());
  take_over(50, 350);
  EXPECT_LE(grown_mib(server.pid(), base), 8u);

  const auto listed = [&](std::size_t i) {
    return server
        .ask("capability.discover_translations", bj::object{{"capability", numbered("p", i)}})
        .at("result");
  };
  for (const std::size_t earlier : {0, 1, 398}) {
    const bj::value answer = listed(earlier);
    EXPECT_EQ(answer.at("count"), 0) << earlier;
    EXPECT_TRUE(answer.at("translations").as_array().empty()) << earlier;
  }
  const bj::value last = listed(399);
  EXPECT_EQ(last.at("count"), 64);
  EXPECT_TRUE(last.at("translations") == bj::value(methods));
}

// 960 vantles provide one capability, 240 at each of four stand-ins (each at a link of its own
// to its stand-in's socket); each of 300 calls among them, one after another, leaves a training
// row (a learned choice whose outcome came). A row keeps a bounded number of the candidates with
// their features, the chosen one among them, where keeping all would take 50 MB; handing the rows
// out builds its reply from that share, where it would take 290 MB. The budget is 16 MiB for the
// calls and again for the reply. One event loop: the pool keeps a connection per provider and
// loop, and a stand-in takes 256.
TEST(TableBytesE2e, LearnedRoutingRowsKeepABoundedShareOfTheirCandidates) {
  TempDir dir;
  PrivateServer server = measured_server(dir, {{"HALVEX_WORKER_THREADS", "1"}});
  std::vector<ChildProcess> providers;
  std::filesystem::create_directories(dir.path() / "links");
  for (std::size_t k = 0; k < 4; ++k) {
    providers.push_back(
        start_standin("zelphin", dir.file("p" + std::to_string(k) + ".sock"),
                      bj::value{{"methods", {{"op", {{"result", {{"ok", true}}}}}}}}));
  }
  const auto link_of = [&](std::size_t i) {
    return (dir.path() / "links" / numbered("w", i)).string() + ".sock";
  };
  for (std::size_t i = 0; i < 960; ++i) {
    std::filesystem::create_symlink(dir.file("p" + std::to_string(i % 4) + ".sock"), link_of(i));
  }
  std::vector<bj::object> registrations;
  for (std::size_t i = 0; i < 960; ++i) {
    registrations.push_back(
        {{"method", "capability.register"},
         {"params",
          {{"capability", "wide"}, {"vantle", numbered("w", i)}, {"socket", link_of(i)}}}});
  }
  for (const auto& answer : send_batches(server, registrations, 1'000)) {
    ASSERT_TRUE(answer.as_object().contains("result")) << answer;
  }

  const auto call = [&](std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      const bj::value answer = server.ask(
          "capability.call",
          bj::object{{"capability", "wide"}, {"operation", "op"}, {"args", bj::object{}}});
      ASSERT_TRUE(answer.as_object().contains("result")) << answer;
    }
  };
  const auto take_rows = [&] {
    return server.ask("neural_api.training_data", bj::object{}).at("result");
  };

  call(20);
  take_rows();
  const std::size_t base = anonymous_kib(server.pid());
  call(300);
  EXPECT_LE(grown_mib(server.pid(), base), 16u);

  const std::size_t before_reply = anonymous_kib(server.pid());
  const bj::value rows = take_rows();
  EXPECT_LE(grown_mib(server.pid(), before_reply), 16u);
  EXPECT_EQ(rows.at("count"), 300);
  for (const auto& row : rows.at("rows").as_array()) {
    const auto& candidates = row.at("candidates").as_array();
    ASSERT_EQ(candidates.size(), 8u);
    EXPECT_EQ(row.at("features").as_array().size(), candidates.size());
    EXPECT_LT(row.at("chosen_idx").to_number<std::size_t>(), candidates.size());
    EXPECT_EQ(row.at("capability"), "wide");
  }
}

// 20 runs of a graph file under ids of 2 MB each: a record keeps the start of the id in its
// execution id, where it would keep the id twice (80 MB). The budget is 16 MiB.
TEST(TableBytesE2e, ExecutionRecordsKeepTheStartOfALongGraphId) {
  TempDir dir;
  PrivateServer server = measured_server(dir);
  const std::filesystem::path graph = dir.path() / "one.toml";
  std::ofstream(graph) << "[graph]\nid = \"one\"\n[[nodes]]\nid = \"a\"\n"
                          "[nodes.operation]\nname = \"log.info\"\n";
  const auto execute = [&](std::size_t first, std::size_t count) {
    std::vector<bj::object> calls;
    for (std::size_t i = first; i < first + count; ++i) {
      calls.push_back({{"method", "graph.execute"},
                       {"params",
                        {{"graph_id", numbered("g", i) + std::string(2 << 20, 'g')},
                         {"graph_path", graph.string()}}}});
    }
    return send_batches(server, calls, 2);
  };

  execute(0, 4);
  const std::size_t base = anonymous_kib(server.pid());
  const auto answers = execute(4, 20);
  EXPECT_LE(grown_mib(server.pid(), base), 16u);

  ASSERT_EQ(answers.size(), 20u);
  const std::string id(answers.back().at("result").at("execution_id").as_string());
  EXPECT_TRUE(id.starts_with(numbered("g", 23))) << id.substr(0, 40);
  EXPECT_LE(id.size(), 300u);
  const bj::value status = server.await_run_end(id);
  EXPECT_EQ(status.at("execution_id"), bj::value(bj::string(id)));
  EXPECT_EQ(status.at("state"), "completed") << status;
}

}  // namespace
}  // namespace halvex::test_support
