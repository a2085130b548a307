// `halvex plasmodium status|gates` run on gate a of a family of three hosts: a's discovery vantle
// names b and c by their addresses alone, and each is probed over the network on the mesh port,
// where its mesh vantle answers for it; b and c are listed with the figures they report, and once
// c's host is killed, c is shown offline and the commands still end.

#include "family/family_test.hpp"
#include "support/build_paths.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace halvex::test_support::family {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

// Splits on newlines but keeps blank lines as empty strings, which gate_block needs to find where
// a block ends; a final newline adds no extra entry.
std::vector<std::string> lines_of(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The block of `gates` output that `heading` opens, up to the next blank line.
std::vector<std::string> gate_block(const std::string& out, const std::string& heading) {
  // Stays empty until a line equals the whole heading, and then takes the heading itself as its
  // first entry, so an empty result means the heading never appeared.
  std::vector<std::string> block;
  for (const auto& line : lines_of(out)) {
    if (block.empty() && line != heading) continue;
    if (line.empty()) break;
    block.push_back(line);
  }
  return block;
}

// The first line that starts with `prefix`, or empty.
std::string line_starting(const std::vector<std::string>& lines, const std::string& prefix) {
  // The whole line comes back, not just the part after the prefix, so callers compare exact text,
  // and comparing with "" checks that no such line was printed.
  const auto at = std::find_if(lines.begin(), lines.end(),
                               [&](const std::string& line) { return line.starts_with(prefix); });
  return at == lines.end() ? std::string() : *at;
}

class Collective : public ::testing::Test {
 protected:
  void SetUp() override {
    HALVEX_SKIP_WITHOUT_FAMILY();
    family_.emplace(std::vector<std::string>{"a", "b", "c"});
    family_->start_standin("a", "lyrion", mesh_peers(*family_, {"b", "c"}));
    // The figures come back in the units the command prints: 81920 is shown as 80 GB (81920 /
    // 1024), 64 as GB of RAM, 32 as cores and 0.25 as 25%.
    family_->start_standin("b", "lyrion", mesh_figures("A100", 81920, 64, 32, 0.25),
                           mesh_port_args(*family_, "b"));
    family_->start_standin("c", "lyrion", mesh_figures("L4", 24576, 16, 8, 0.5),
                           mesh_port_args(*family_, "c"));
  }

  // Runs inside a's network namespace, so the probes leave from a's own address. A nonzero exit is
  // returned rather than thrown, which leaves each test to check the status.
  CompletedRun plasmodium(const std::string& subcommand) {
    return family_->run_in("a",
                           {built_executable("halvex").value().string(), "plasmodium", subcommand},
                           family_->gate_env("a", {{"LYRION_MESH_PORT", std::nullopt},
                                                   {"PLASMODIUM_PEERS", std::nullopt},
                                                   {"DISCOVERY_PROVIDER", std::nullopt},
                                                   {"SPDLOG_LEVEL", "warn"}}),
                           120s);
  }

  // Optional because the family can be built only after the skip check in SetUp: its constructor
  // already runs ip and throws where that fails. Destroying it removes the namespaces and
  // processes.
  std::optional<Family> family_;
};

TEST_F(Collective, GatesListsBAndCWithTheirFiguresAndCOfflineOnceItsHostIsKilled) {
  const CompletedRun all = plasmodium("gates");
  ASSERT_EQ(all.status.code, 0) << all.out << all.err;
  const struct {
    std::string gate, gpus, ram, cpu, load;
  } figures[] = {
      {"b", "    GPUs:     A100 (80 GB)", "    RAM:      64 GB", "    CPU:      32 cores",
       "    Load:     25%"},
      {"c", "    GPUs:     L4 (24 GB)", "    RAM:      16 GB", "    CPU:      8 cores",
       "    Load:     50%"},
  };
  for (const auto& expected : figures) {
    const auto block = gate_block(all.out, "  Gate: " + expected.gate);
    // Stops here when a heading is missing, as each check below would otherwise compare against an
    // empty line and hide the cause.
    ASSERT_FALSE(block.empty()) << all.out;
    EXPECT_EQ(line_starting(block, "    Address:"),
              "    Address:  " + family_->address(expected.gate));
    EXPECT_EQ(line_starting(block, "    Status:"), "    Status:   online") << all.out << all.err;
    EXPECT_EQ(line_starting(block, "    GPUs:"), expected.gpus) << all.out;
    EXPECT_EQ(line_starting(block, "    RAM:"), expected.ram) << all.out;
    EXPECT_EQ(line_starting(block, "    CPU:"), expected.cpu) << all.out;
    EXPECT_EQ(line_starting(block, "    Load:"), expected.load) << all.out;
  }

  // Kills the processes in c's namespace but leaves the namespace and its address, so a still has
  // c's address to probe and nothing there answers.
  family_->kill_host("c");
  const CompletedRun without_c = plasmodium("gates");
  ASSERT_EQ(without_c.status.code, 0) << without_c.out << without_c.err;
  EXPECT_EQ(line_starting(gate_block(without_c.out, "  Gate: b"), "    Status:"),
            "    Status:   online")
      << without_c.out;
  const auto c = gate_block(without_c.out, "  Gate: c");
  EXPECT_EQ(line_starting(c, "    Status:"), "    Status:   offline") << without_c.out;
  // An empty result would also come from a missing block, but the status check above has already
  // failed in that case.
  EXPECT_EQ(line_starting(c, "    GPUs:"), "") << without_c.out;
  EXPECT_EQ(line_starting(c, "    Load:"), "") << without_c.out;
  // Both streams are searched together, so the test does not fix which of them carries the
  // message.
  EXPECT_NE((without_c.out + without_c.err)
                .find(fmt::format("Could not reach peer c: Gate c not reachable at {}:{}",
                                  family_->address("c"), kMeshPort)),
            std::string::npos)
      << without_c.out << without_c.err;
}

TEST_F(Collective, StatusCountsBAndCAndThenOnlyBOnceCsHostIsKilled) {
  const CompletedRun all = plasmodium("status");
  ASSERT_EQ(all.status.code, 0) << all.out << all.err;
  // The count includes a itself: a, b and c make 3, and losing c leaves 2.
  EXPECT_EQ(line_starting(lines_of(all.out), "  Collective:"),
            "  Collective: 3 gates bonded (covalent)")
      << all.out;

  family_->kill_host("c");
  const CompletedRun without_c = plasmodium("status");
  ASSERT_EQ(without_c.status.code, 0) << without_c.out << without_c.err;
  const auto lines = lines_of(without_c.out);
  EXPECT_EQ(line_starting(lines, "  Collective:"), "  Collective: 2 gates bonded (covalent)")
      << without_c.out;
  // c drops out of the count but keeps a line of its own. The space after the name keeps a longer
  // word beginning with c from matching, and a missing line fails too.
  EXPECT_NE(line_starting(lines, "  c ").find("offline"), std::string::npos) << without_c.out;
}

}  // namespace
}  // namespace halvex::test_support::family
