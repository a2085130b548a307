// The prune sweep against vantles that answer, stop answering and come back; the persisted
// registry written atomically and read back by a restarted router.

#include "routing/neural_router/registry_persistence.hpp"

#include "core/socket_discovery/capability_domains.hpp"
#include "host/own_sockets.hpp"
#include "routing/neural_router/discovery.hpp"
#include "routing/neural_router/post_spawn.hpp"
#include "routing/neural_router/router.hpp"
#include "routing/neural_router/router_test_support.hpp"
#include "support/io_run.hpp"
#include "support/log_capture.hpp"
#include "support/standin_process.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/json/object.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace halvex::neural_router {
namespace {

using router_testing::kRegistryLog;
using router_testing::make_router;
using router_testing::run;

namespace asio = boost::asio;
namespace fs = std::filesystem;
using spdlog::level::debug;
using spdlog::level::info;
using spdlog::level::warn;

// Registers with the source "test" and runs the call to its end before returning. The socket path
// is not contacted here, so tests may name paths where nothing listens.
void add(NeuralRouter& router, std::string capability, std::string vantle, std::string socket) {
  run(router.register_unix_capability(std::move(capability), std::move(vantle), std::move(socket),
                                      "test"));
}

// Names come in the order the router lists them. A lookup without a value gives an empty vector,
// so tests that care about the difference ask providers_of directly.
std::vector<std::string> vantles_of(const NeuralRouter& router, std::string capability) {
  std::vector<std::string> names;
  if (const auto list = run(router.providers_of(std::move(capability)))) {
    for (const auto& entry : *list) names.push_back(entry.vantle_name.str());
  }
  return names;
}

// Reads in binary mode so that the text and its size match the bytes on disk, which the cap test
// relies on. A file that cannot be opened reads as an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A vantle without a record counts as zero strikes, so a result of 0 does not tell a cleared count
// from a name never seen.
std::uint32_t strikes_of(const NeuralRouter& router, const std::string& vantle) {
  return router.with_prune_strikes([&](const auto& strikes) {
    const auto found = strikes.find(vantle);
    return found == strikes.end() ? 0u : found->second;
  });
}

// Sockets live in a directory of the test's own, so a path that no test line has bound is certain
// to be dead.
class PruneSweep : public ::testing::Test {
 protected:
  std::string socket(const char* name) const { return dir_.file(name); }
  test_support::TempDir dir_;
};

TEST_F(PruneSweep, EmptyRegistryProbesNothing) {
  const auto router = make_router();
  test_logs::LogCapture log(kRegistryLog);
  // The counts are {probed, pruned}; the same order holds in the comparisons below.
  EXPECT_EQ(run(prune_stale(*router)), (PruneCounts{0, 0}));
  EXPECT_TRUE(log.has(debug, "🧹 Stale prune sweep: probed 0 endpoints, all healthy"));
  // The handler runs a sweep of its own and reports the two counts as a JSON object.
  EXPECT_EQ(run(handle_capability_prune(*router)),
            (boost::json::object{{"probed", 0}, {"pruned", 0}}));
}

TEST_F(PruneSweep, AVantleThatDiesIsPrunedAtTheThirdSweep) {
  auto corlath = test_support::start_standin("corlath", socket("corlath.sock"));
  auto vimble = test_support::start_standin("vimble", socket("vimble.sock"));
  const auto router = make_router();
  add(*router, "storage.put", "vimble", socket("vimble.sock"));
  add(*router, "storage.put", "corlath", socket("corlath.sock"));
  add(*router, "ai.chat", "vimble", socket("vimble.sock"));
  add(*router, "storage.get", "corlath", socket("corlath.sock"));

  // Four registrations but two vantle and endpoint pairs, hence 2 probed. With both answering,
  // this sweep leaves no strikes to distort the count that follows.
  EXPECT_EQ(run(prune_stale(*router)), (PruneCounts{2, 0}));

  vimble.send_signal(SIGTERM);
  // The signal only asks for the exit. Without the wait, the next sweep could still be answered
  // and the strikes would start one sweep late.
  ASSERT_TRUE(vimble.wait_for_exit(std::chrono::seconds(10)).has_value());
  test_logs::LogCapture log(kRegistryLog);
  // The first two failures raise the strike count to 1 and then 2, and the dead vantle stays
  // listed meanwhile.
  for (std::uint32_t sweep = 1; sweep <= 2; ++sweep) {
    EXPECT_EQ(run(prune_stale(*router)), (PruneCounts{2, 0}));
    EXPECT_EQ(strikes_of(*router, "vimble"), sweep);
    EXPECT_EQ(vantles_of(*router, "ai.chat"), (std::vector<std::string>{"vimble"}));
  }
  EXPECT_EQ(log.count(debug,
                      "🧹 Stale prune sweep: probed 2 endpoints, 1 failed (strike "
                      "incremented, threshold=3)"),
            2u);

  // The third failure reaches the threshold of 3. Both registrations of vimble go, "storage.put"
  // and "ai.chat", which makes 2 pruned, while 2 endpoints were still probed.
  EXPECT_EQ(run(prune_stale(*router)), (PruneCounts{2, 2}));
  EXPECT_TRUE(
      log.has(info, "🧹 Unregistered vantle vimble: removed 2 capability registration(s)"));
  EXPECT_TRUE(log.has(info,
                      "🧹 Stale prune sweep: probed 2 endpoints, pruned 2 registrations (1 dead "
                      "vantles after 3 consecutive failures)"));
  EXPECT_TRUE(vantles_of(*router, "ai.chat").empty());
  // Once its last provider is gone, a capability has no value at all in the lookup, rather than an
  // empty list.
  EXPECT_FALSE(run(router->providers_of("ai.chat")).has_value());
  EXPECT_EQ(vantles_of(*router, "storage.put"), (std::vector<std::string>{"corlath"}));
  EXPECT_EQ(vantles_of(*router, "storage.get"), (std::vector<std::string>{"corlath"}));
  // Pruning clears the strikes too, so a vantle that registers again under this name starts from
  // zero.
  EXPECT_EQ(strikes_of(*router, "vimble"), 0u);
  EXPECT_EQ(strikes_of(*router, "corlath"), 0u);
}

// Vantles that die together are pruned in the same sweep, each with its own count, and what
// they shared keeps the provider still answering.
TEST_F(PruneSweep, VantlesThatDieTogetherArePrunedTogether) {
  auto corlath = test_support::start_standin("corlath", socket("corlath.sock"));
  const auto router = make_router();
  // No process is started for ghost or shade; their socket paths do not exist, so every probe of
  // them fails from the first sweep on.
  add(*router, "storage.put", "ghost", socket("ghost.sock"));
  add(*router, "storage.put", "corlath", socket("corlath.sock"));
  add(*router, "storage.get", "ghost", socket("ghost.sock"));
  add(*router, "ai.chat", "shade", socket("shade.sock"));
  // These two sweeps bring ghost and shade to two strikes each, so that the captured sweep is the
  // one that prunes them.
  run(prune_stale(*router));
  run(prune_stale(*router));
  test_logs::LogCapture log(kRegistryLog);
  // Probed are ghost, corlath and shade, one endpoint each. Pruned are two registrations of ghost
  // and one of shade, also 3.
  EXPECT_EQ(run(prune_stale(*router)), (PruneCounts{3, 3}));
  EXPECT_TRUE(
      log.has(info, "🧹 Unregistered vantle ghost: removed 2 capability registration(s)"));
  EXPECT_TRUE(
      log.has(info, "🧹 Unregistered vantle shade: removed 1 capability registration(s)"));
  EXPECT_EQ(vantles_of(*router, "storage.put"), (std::vector<std::string>{"corlath"}));
  EXPECT_FALSE(run(router->providers_of("storage.get")).has_value());
  EXPECT_FALSE(run(router->providers_of("ai.chat")).has_value());
}

TEST_F(PruneSweep, OneAnswerForgivesEarlierFailures) {
  const auto router = make_router();
  add(*router, "ai.chat", "vimble", socket("vimble.sock"));
  // Nothing listens at the path yet, so both sweeps fail and leave the vantle one strike short of
  // removal.
  run(prune_stale(*router));
  run(prune_stale(*router));
  EXPECT_EQ(strikes_of(*router, "vimble"), 2u);

  {
    auto vimble = test_support::start_standin("vimble", socket("vimble.sock"));
    EXPECT_EQ(run(prune_stale(*router)), (PruneCounts{1, 0}));
    // The count must fall to zero and not merely stop rising, or the next single failure would
    // prune the vantle.
    EXPECT_EQ(strikes_of(*router, "vimble"), 0u);
  }
  // Gone again: it takes three more failed sweeps.
  run(prune_stale(*router));
  run(prune_stale(*router));
  // Two failures after the answer are not enough. Had the earlier two still counted, the first of
  // these would already have been the third strike.
  EXPECT_EQ(vantles_of(*router, "ai.chat"), (std::vector<std::string>{"vimble"}));
  EXPECT_EQ(run(prune_stale(*router)).pruned, 1u);
}

// Capabilities that share a vantle and a socket are probed once: "five" has five of them at one
// socket and counts 1, "moved" has two sockets and counts 2, which gives 3.
TEST_F(PruneSweep, ProbedCountsVantleEndpointPairs) {
  const auto router = make_router();
  for (const char* capability : {"a.1", "a.2", "a.3", "a.4", "a.5"}) {
    add(*router, capability, "five", socket("five.sock"));
  }
  add(*router, "b.1", "moved", socket("moved-old.sock"));
  add(*router, "b.2", "moved", socket("moved-new.sock"));
  test_logs::LogCapture log(kRegistryLog);
  EXPECT_EQ(run(prune_stale(*router)), (PruneCounts{3, 0}));
  // Two names failed, however many pairs were checked.
  EXPECT_TRUE(log.has(
      debug,
      "🧹 Stale prune sweep: probed 3 endpoints, 2 failed (strike incremented, threshold=3)"));
  // Both sockets of "moved" failed in the same sweep, yet it gets one strike. Counting per
  // endpoint would prune a vantle with several sockets after fewer sweeps.
  EXPECT_EQ(strikes_of(*router, "moved"), 1u);
}

// The gate's own registrations are the gate's: no sweep probes, strikes or prunes them, and they
// read healthy, while a dead vantle beside them goes at the third sweep.
TEST_F(PruneSweep, TheGatesOwnRegistrationsOutliveEverySweep) {
  // A plain file stands at the gate's path, not a listening socket, so a probe of it would fail.
  // That the entries stay and read healthy shows that none is made.
  std::ofstream(socket("gate.sock")).put('x');
  // The claim marks the path as the gate's own and is held until the test ends, through
  // registration and all sweeps.
  const host::OwnSocketClaim claim(fs::path(socket("gate.sock")));
  const auto router = make_router();
  std::vector<types::CapabilityRegistration> own;
  for (const char* capability : {"graph.execution", "lifecycle.management"}) {
    own.push_back({capability, "halvex-fam", types::UnixSocket{socket("gate.sock")}, "bootstrap"});
  }
  run(router->register_own_capabilities(std::move(own)));
  add(*router, "storage.put", "ghost", socket("ghost.sock"));

  // A fourth sweep follows the one that prunes, to show that the gate's entries also last when
  // nothing else is left.
  for (std::uint32_t sweep = 1; sweep <= 4; ++sweep) {
    SCOPED_TRACE(sweep);
    // Only ghost is counted. Sweeps 1 and 2 give {1, 0}, sweep 3 gives {1, 1}, and sweep 4 gives
    // {0, 0} because ghost is gone and the gate's socket is not probed.
    EXPECT_EQ(run(prune_stale(*router)), (PruneCounts{sweep <= 3 ? 1u : 0u, sweep == 3 ? 1u : 0u}));
    EXPECT_EQ(strikes_of(*router, "halvex-fam"), 0u);
    EXPECT_EQ(vantles_of(*router, "graph.execution"), (std::vector<std::string>{"halvex-fam"}));
    // Checks the route as callers get it, since health is reported there and not in the provider
    // list.
    const auto route = run(discover_capability(*router, "graph.execution"));
    ASSERT_TRUE(route) << route.error().message();
    ASSERT_EQ(route->vantles.size(), 1u);
    EXPECT_TRUE(route->vantles.front().healthy);
  }
  EXPECT_TRUE(vantles_of(*router, "storage.put").empty());
}

class Persistence : public ::testing::Test {
 protected:
  // The file name must match the one that persist and load_persisted_registry use within the
  // directory they are given.
  fs::path file() const { return dir_.path() / "capability-registry.json"; }
  test_support::TempDir dir_;
};

// With no entries at all, persist neither creates a file nor replaces one, so an empty start
// cannot wipe what an earlier run saved.
TEST_F(Persistence, EmptyRegistryLeavesTheFileAlone) {
  const auto router = make_router();
  run(persist(*router, dir_.path()));
  EXPECT_FALSE(fs::exists(file()));
  std::ofstream(file()) << "earlier";
  run(persist(*router, dir_.path()));
  EXPECT_EQ(read_file(file()), "earlier");
}

TEST_F(Persistence, WritesEveryEntryAtomically) {
  const auto router = make_router();
  // The paths need not exist: writing the registry does not contact the vantles. Two providers of
  // one capability and one TCP endpoint cover lists and both kinds of endpoint.
  add(*router, "storage.put", "corlath", "/s/corlath.sock");
  add(*router, "storage.put", "vimble", "/s/vimble.sock");
  run(router->register_capability(
      "relay.send", "lyrion", types::TcpSocket{base::SharedText("127.0.0.1"), 9100}, "post-spawn"));
  // The older content must be replaced as a whole; any rest of it would make the text unreadable
  // as a registry below.
  std::ofstream(file()) << "an older registry";

  test_logs::LogCapture log(kRegistryLog);
  run(persist(*router, dir_.path()));
  EXPECT_TRUE(log.has(debug, "📋 Persisted 3 capability entries to " + file().string()));
  const std::string text = read_file(file());
  // The registry is written as a single line without a final newline.
  EXPECT_EQ(text.find('\n'), std::string::npos);
  const auto entries = types::read_registry(text);
  ASSERT_TRUE(entries) << entries.error().message;
  ASSERT_EQ(entries->size(), 3u);
  // Each entry read back is looked for among the live ones by full comparison, so a field lost or
  // changed in the file would show here. The size check above rules out missing entries.
  for (const auto& entry : *entries) {
    const auto list = run(router->providers_of(entry.capability.str())).value();
    EXPECT_NE(std::find(list.begin(), list.end(), entry), list.end()) << text;
  }
  // Nothing but the file is left in the directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);
}

TEST_F(Persistence, AMissingDirectoryIsOnlyLogged) {
  const auto router = make_router();
  add(*router, "storage.put", "corlath", "/s/corlath.sock");
  test_logs::LogCapture log(kRegistryLog);
  // persist reports no failure to its caller; the warning is the only trace, and the missing
  // directory is not created on the way.
  run(persist(*router, dir_.path() / "absent"));
  EXPECT_EQ(log.count(warn, "Failed to persist capability registry: "), 1u);
  EXPECT_FALSE(fs::exists(dir_.path() / "absent"));
}

TEST_F(Persistence, UnusableFilesAreSkipped) {
  const auto router = make_router();
  test_logs::LogCapture log(kRegistryLog);
  // A file that does not exist is the normal first start: zero entries and no log line.
  EXPECT_EQ(run(load_persisted_registry(*router, dir_.path())), 0u);
  EXPECT_TRUE(log.lines().empty());

  // Three ways to be unusable: broken syntax, valid JSON that is no array, and a record without
  // its required fields. Each gives zero entries and one warning.
  for (const char* text : {"{not json", "{}", "[{\"capability\":\"x\"}]"}) {
    std::ofstream(file(), std::ios::trunc) << text;
    EXPECT_EQ(run(load_persisted_registry(*router, dir_.path())), 0u) << text;
  }
  EXPECT_EQ(log.count(warn, "Failed to parse persisted capability registry: "), 3u);
  // A record that does not fit is placed where it goes wrong, as a syntax error is.
  const struct {
    const char* text;
    // Lines and columns count from 1. In the first case four spaces, the quoted name, the colon
    // and a space fill 18 columns, so the 5 stands at column 19.
    const char* warning;
  } placed[] = {
      {"[\n  {\n    \"capability\": 5,\n    \"vantle_name\": \"v\"\n  }\n]\n",
       "Failed to parse persisted capability registry: registry entry 0: "
       "RegisteredCapability.capability: invalid type: integer `5`, expected a string at line 3 "
       "column 19"},
      {"[{\"capability\":\"c\"}\n]",
       "Failed to parse persisted capability registry: registry entry 0: RegisteredCapability: "
       "missing field `vantle_name` at line 1 column 19"},
      {"[{\"capability\":\"c\",\n\"capability\":\"d\"}]",
       "Failed to parse persisted capability registry: registry entry 0: RegisteredCapability: "
       "duplicate field `capability` at line 2 column 12"},
  };
  for (const auto& c : placed) {
    // Cleared in each round so that the warning found belongs to this text. It also means that
    // only the last round's lines remain after the loop.
    log.clear();
    std::ofstream(file(), std::ios::trunc) << c.text;
    EXPECT_EQ(run(load_persisted_registry(*router, dir_.path())), 0u) << c.text;
    EXPECT_TRUE(log.has(warn, c.warning)) << c.text;
  }
  EXPECT_TRUE(router->with_capabilities([](const CapabilityMap& map) { return map.empty(); }));
  // None of them is left to be replaced by the next persist: each was set aside beside itself.
  std::size_t aside = 0;
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    if (entry.path().filename().string().starts_with("capability-registry.json.unreadable-")) {
      ++aside;
    }
  }
  // Three texts from the first loop and three from the second. All six files exist side by side,
  // so setting one aside does not overwrite another.
  EXPECT_EQ(aside, 6u);
  // Six files were set aside, but the log was cleared before each of the last three loads, so just
  // the final one's line is left to count.
  EXPECT_EQ(log.count(warn, "Persisted capability registry at " + file().string() +
                                " cannot be read back (it does not parse): set aside as "),
            1u);
}

// The writer and the reader keep to one cap (lowered here): a registry whose text would pass it
// is not written and the last file stays; a file past it is set aside unread.
TEST_F(Persistence, WriterAndReaderKeepToOneCap) {
  const auto router = make_router();
  add(*router, "storage.put", "corlath", "/s/corlath.sock");
  add(*router, "storage.get", "corlath", "/s/corlath.sock");
  std::ofstream(file()) << "earlier";
  test_logs::LogCapture log(kRegistryLog);
  // The cap of 64 bytes is too small for the two entries, so the write is refused and the earlier
  // content has to survive untouched.
  run(persist(*router, dir_.path(), 64));
  EXPECT_EQ(read_file(file()), "earlier");
  EXPECT_EQ(log.count(warn, "Failed to persist capability registry: 2 entries take "), 1u);

  // Written with the default cap this time, to learn the exact size that the next two loads are
  // measured against.
  run(persist(*router, dir_.path()));
  const std::string written = read_file(file());
  // The limit is inclusive: a file of exactly the cap's size loads with both entries, and a cap
  // one byte smaller refuses it.
  EXPECT_EQ(run(load_persisted_registry(*make_router(), dir_.path(), written.size())), 2u);
  log.clear();
  EXPECT_EQ(run(load_persisted_registry(*make_router(), dir_.path(), written.size() - 1)), 0u);
  EXPECT_EQ(log.count(warn, "Persisted capability registry at " + file().string() +
                                " cannot be read back (larger than " +
                                std::to_string(written.size() - 1) + " bytes): set aside as "),
            1u);
  // Setting aside moves the file away, so its usual name is free again.
  EXPECT_FALSE(fs::exists(file()));
}

// A domain belongs to the vantle that registered in it first, and a restart keeps it so: the
// registry is written in the order its entries first came, whatever the order of its table, and
// read back in that order; a restarted router writes that order again.
TEST_F(Persistence, ARestartKeepsTheOrderInWhichEntriesCame) {
  namespace domains = core::socket_discovery;
  // Holds 80 pairs, first dom0.early to dom39.early, then dom0.late to dom39.late. Each of the 40
  // domains is thus entered by both vantles, with "early" first.
  std::vector<std::pair<std::string, std::string>> order;
  for (const char* vantle : {"early", "late"}) {
    for (int i = 0; i < 40; ++i) {
      order.emplace_back("dom" + std::to_string(i) + "." + vantle, vantle);
    }
  }
  // Reads a file back as pairs in file order. A lambda that returns a value cannot use the fatal
  // ASSERT macros, so a parse failure is recorded and an empty list returned, which then also
  // fails the comparison.
  const auto written_order = [&](const fs::path& path) {
    const auto entries = types::read_registry(read_file(path));
    std::vector<std::pair<std::string, std::string>> written;
    if (!entries) {
      ADD_FAILURE() << entries.error().message;
      return written;
    }
    for (const auto& entry : *entries) {
      written.emplace_back(entry.capability.str(), entry.vantle_name.str());
    }
    return written;
  };

  // Domain ownership is kept outside any router, for the whole process, so what other tests
  // registered has to be cleared first.
  domains::capability_domains_testing::clear_registrations();
  {
    const auto before = make_router();
    for (const auto& [capability, vantle] : order) add(*before, capability, vantle, "/s/" + vantle);
    // Registered again, an entry keeps its place.
    add(*before, order.front().first, order.front().second, "/s/moved");
    // Entry dom0.early now has the path /s/moved but must still be written first, with no second
    // copy at the end.
    run(persist(*before, dir_.path()));
  }
  EXPECT_EQ(written_order(file()), order);

  // Cleared again so that the ownership checked below can come only from loading the file, not
  // from the first router's registrations.
  domains::capability_domains_testing::clear_registrations();
  const auto after = make_router();
  EXPECT_EQ(run(load_persisted_registry(*after, dir_.path())), order.size());
  for (int i = 0; i < 40; ++i) {
    // The bare domain, such as "dom7", is asked for. If the file were loaded in another order,
    // "late" could have claimed some domains first.
    EXPECT_EQ(domains::vantle_for_capability("dom" + std::to_string(i)), "early") << i;
  }
  // The second router writes to a directory of its own, so the last comparison cannot be met by
  // the first router's file.
  const test_support::TempDir again;
  run(persist(*after, again.path()));
  EXPECT_EQ(written_order(again.path() / "capability-registry.json"), order);
}

TEST_F(Persistence, ARestartedRouterReloadsAndKeepsWhatStillAnswers) {
  const std::string socket = dir_.file("vimble.sock");
  boost::json::value script{
      {"methods",
       {{"capabilities.list", {{"result", {{"capabilities", {"ai.chat", "ai.embed"}}}}}}}}};
  auto vimble = test_support::start_standin("vimble", socket, script);

  {
    // The first router is gone at the end of this block; the file is all that carries its entries
    // over.
    const auto before = make_router();
    run(register_after_spawn(*before, "vimble", socket, std::nullopt));
    run(persist(*before, dir_.path()));
  }

  const auto after = make_router();
  test_logs::LogCapture log(kRegistryLog);
  EXPECT_EQ(run(load_persisted_registry(*after, dir_.path())), 2u);
  EXPECT_TRUE(log.has(info, "📋 Loaded 2 persisted capabilities from " + file().string()));
  for (const char* capability : {"ai.chat", "ai.embed"}) {
    const auto list = run(after->providers_of(capability));
    ASSERT_TRUE(list.has_value()) << capability;
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].vantle_name, "vimble");
    // Loading marks entries as "persisted" in place of their earlier source, "post-spawn", while
    // vantle and endpoint stay the same.
    EXPECT_EQ((*list)[0].source, "persisted");
    EXPECT_EQ((*list)[0].endpoint, types::TransportEndpoint(types::UnixSocket{socket}));
  }
  // Two capabilities share one vantle and socket, so one probe covers both; the answer keeps them
  // registered.
  EXPECT_EQ(run(prune_stale(*after)), (PruneCounts{1, 0}));
}

// The gate's own entries are made anew at every start, at the socket it binds then: the file
// leaves them out, and an entry at the gate's socket or under its names in a file, as an older
// version wrote, is refused on reading, with the rest loaded.
TEST_F(Persistence, TheGatesOwnEntriesAreNeitherWrittenNorReadBack) {
  const fs::path gate = dir_.path() / "gate.sock";
  std::ofstream(gate).put('x');
  const host::OwnSocketClaim claim(gate);
  const auto router = make_router();
  std::vector<types::CapabilityRegistration> own;
  own.push_back({"graph.execution", "halvex-fam", types::UnixSocket{gate.string()}, "bootstrap"});
  run(router->register_own_capabilities(std::move(own)));
  run(persist(*router, dir_.path()));
  // The registry is not empty here, so a file is written, unlike with no entries at all; leaving
  // out the gate's one entry makes it an empty array.
  EXPECT_EQ(read_file(file()), "[]");
  add(*router, "storage.put", "corlath", "/s/corlath.sock");
  run(persist(*router, dir_.path()));
  const auto written = types::read_registry(read_file(file()));
  ASSERT_TRUE(written);
  // Two entries are live, the gate's and corlath's, and only the second reaches the file.
  ASSERT_EQ(written->size(), 1u);
  EXPECT_EQ(written->front().vantle_name.str(), "corlath");

  // A file of an older version, with the gate's entries and a name no registration keeps.
  std::vector<types::RegisteredCapability> older(4);
  // This entry is the gate's by both name and socket.
  older[0].capability = base::SharedText("graph.execution");
  older[0].vantle_name = base::SharedText("halvex-fam");
  older[0].endpoint = types::UnixSocket{gate.string()};
  // A different name at the gate's socket: the path alone must be enough to have the entry
  // refused.
  older[1].capability = base::SharedText("zz");
  older[1].vantle_name = base::SharedText("other");
  older[1].endpoint = types::UnixSocket{gate.string()};
  // A capability name of 1 << 20, or 1048576, characters at an ordinary socket, so only its length
  // can be the reason to drop it.
  older[2].capability = base::SharedText(std::string(1 << 20, 'n'));
  older[2].vantle_name = base::SharedText("big");
  older[2].endpoint = types::UnixSocket{"/s/big.sock"};
  // The one entry that should load. It comes last, which shows that a refused entry does not end
  // the reading.
  older[3].capability = base::SharedText("storage.get");
  older[3].vantle_name = base::SharedText("corlath");
  older[3].endpoint = types::UnixSocket{"/s/corlath.sock"};
  for (auto& entry : older) entry.source = base::SharedText("t");
  {
    // Written directly, because persist would leave out the gate's entry that this file has to
    // contain.
    auto text = types::write_registry(older);
    ASSERT_TRUE(text);
    std::ofstream(file(), std::ios::trunc) << *text;
  }
  const auto restarted = make_router();
  std::vector<types::CapabilityRegistration> again;
  again.push_back({"graph.execution", "halvex-fam", types::UnixSocket{gate.string()}, "bootstrap"});
  // The gate registers before the file is loaded, so the file's graph.execution entry meets a live
  // one that it must not replace or double.
  run(restarted->register_own_capabilities(std::move(again)));
  test_logs::LogCapture log(kRegistryLog);
  // The cap of 4 << 20 bytes, 4 MiB, leaves room for the long name, so the file is read and its
  // entries are judged one by one.
  run(load_persisted_registry(*restarted, dir_.path(), 4u << 20));
  EXPECT_EQ(vantles_of(*restarted, "storage.get"), (std::vector<std::string>{"corlath"}));
  EXPECT_EQ(vantles_of(*restarted, "graph.execution"), (std::vector<std::string>{"halvex-fam"}));
  // The entry is still marked as the gate's own, so it is the one registered above and not one
  // taken from the file.
  EXPECT_TRUE(run(restarted->providers_of("graph.execution"))->front().own);
  EXPECT_TRUE(vantles_of(*restarted, "zz").empty());
  // Two capabilities remain, graph.execution and storage.get; this also covers the long name,
  // which has no check of its own.
  EXPECT_EQ(restarted->with_capabilities([](const CapabilityMap& map) { return map.size(); }), 2u);
  // The refused name is over a million characters long, so a log line that quoted it in full would
  // break this limit.
  for (const auto& message : log.messages()) EXPECT_LT(message.size(), 4096u);
}

}  // namespace
}  // namespace halvex::neural_router
