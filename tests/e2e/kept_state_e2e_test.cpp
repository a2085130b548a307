// What a real `halvex neural-api` keeps for itself across a restart: the capability registry it
// writes at stop is read back whole at the next start however many registrations it holds up to
// the registry's bound, one it cannot read back is set aside beside itself with a warning instead
// of being replaced, and the routing weights that announcements add stay within their bound.

#include "e2e/private_server.hpp"
#include "support/temp_dir.hpp"
#include "support/unix_socket.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace halvex::test_support {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

// The registry's bound, and the weight store's.
constexpr std::size_t kRegistryBound = 100'000;
constexpr std::size_t kWeightBound = 100'000;

const PrivateServerOptions kOptions{.family_id = "f1", .env = {{"HALVEX_ZRQN_ENFORCE", "false"}}};

PrivateServerOptions logging_options() {
  PrivateServerOptions options = kOptions;
  options.log_filter = "info";
  return options;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<fs::path> set_aside_registries(const fs::path& run) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(run)) {
    if (entry.path().filename().string().starts_with("capability-registry.json.unreadable-")) {
      found.push_back(entry.path());
    }
  }
  return found;
}

// What the server logged up to the route table's size, which start-up logs right after it has
// read back the saved registry.
std::vector<std::string> start_up_lines(PrivateServer& server) {
  return server.log_lines_through("📊 Route table: ");
}

// Whether one of `lines` holds `text` (and `also`, when given).
bool logged(const std::vector<std::string>& lines, std::string_view text,
            std::string_view also = {}) {
  for (const std::string& line : lines) {
    if (line.find(text) != std::string::npos && line.find(also) != std::string::npos) return true;
  }
  return false;
}

// A capability name long enough that the registry's file passes 16 MiB well before the bound.
std::string capability(std::size_t i) {
  return "bulk.capability-" + std::to_string(i) + "-" + std::string(200, 'p');
}

TEST(KeptStateE2e, ARegistryOfThreeQuartersOfTheBoundIsLoadedWholeAtTheNextStart) {
  constexpr std::size_t kRegistrations = kRegistryBound * 3 / 4;
  TempDir dir;
  const fs::path file = dir.path() / "run" / "capability-registry.json";
  const std::string transport = "unix://" + (dir.path() / "run" / "bulk.sock").string();
  {
    PrivateServer server(dir.path(), kOptions);
    for (std::size_t first = 0; first < kRegistrations; first += 1000) {
      bj::array names;
      for (std::size_t i = first; i < first + 1000; ++i) names.emplace_back(capability(i));
      const bj::value answer = server.ask(
          "route.register",
          bj::object{{"vantle", "bulk"}, {"transport", transport}, {"capabilities", names}});
      ASSERT_TRUE(answer.as_object().contains("result")) << bj::serialize(answer);
    }
    ASSERT_TRUE(server.stop(std::chrono::seconds(60)).has_value());
  }
  ASSERT_GT(fs::file_size(file), std::size_t{16} << 20) << "the file passes the old read cap";

  PrivateServer server(dir.path(), logging_options());
  const std::string loaded = "persisted capabilities from " + file.string();
  EXPECT_TRUE(logged(start_up_lines(server), "📋 Loaded ", loaded));
  for (const std::size_t i : {std::size_t{0}, kRegistrations - 1}) {
    const bj::value providers =
        server.ask("capability.providers", bj::object{{"capability", capability(i)}});
    EXPECT_NE(bj::serialize(providers).find(R"("source":"persisted","vantle":"bulk")"),
              std::string::npos)
        << bj::serialize(providers).substr(0, 400);
  }
  EXPECT_TRUE(set_aside_registries(dir.path() / "run").empty());
}

TEST(KeptStateE2e, ARegistryThatCannotBeReadBackIsSetAsideAndNotOverwritten) {
  TempDir dir;
  const fs::path run = dir.path() / "run";
  fs::create_directories(run);
  const std::string damaged = R"([{"capability":"kept.cap","vantle_name":"v")";
  std::ofstream(run / "capability-registry.json") << damaged;

  PrivateServer server(dir.path(), logging_options());
  const std::vector<std::string> lines = start_up_lines(server);
  EXPECT_TRUE(logged(lines, "Failed to parse persisted capability registry: "));
  EXPECT_TRUE(logged(lines, "cannot be read back (it does not parse): set aside as "));
  ASSERT_TRUE(server.stop(std::chrono::seconds(60)).has_value());
  const auto aside = set_aside_registries(run);
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_file(aside.front()), damaged);
}

TEST(KeptStateE2e, AnnouncedWeightsStayWithinTheirBoundAndTheServerAnswers) {
  constexpr std::size_t kPerAnnounce = 150'000;
  TempDir dir;
  PrivateServer server(dir.path(), kOptions);
  for (std::size_t round = 0; round < 3; ++round) {
    bj::object hints;
    hints.reserve(kPerAnnounce);
    for (std::size_t i = 0; i < kPerAnnounce; ++i) {
      hints.emplace("w" + std::to_string(round * kPerAnnounce + i), 1);
    }
    const bj::value answer = server.ask(
        "vantle.announce", bj::object{{"vantle", "hinter"},
                                      {"socket", (dir.path() / "run" / "hinter.sock").string()},
                                      {"cost_hints", std::move(hints)}});
    ASSERT_TRUE(answer.as_object().contains("result")) << bj::serialize(answer).substr(0, 400);
  }
  const bj::value health = server.ask("neural_api.weight_health", nullptr);
  const auto pairs =
      health.at("result").at("convergence").at("total_providers").to_number<std::size_t>();
  EXPECT_LE(pairs, kWeightBound);
  EXPECT_GT(pairs, kWeightBound / 2);
  EXPECT_TRUE(server.ask("health", nullptr).as_object().contains("result"));
}

}  // namespace
}  // namespace halvex::test_support
