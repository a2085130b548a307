/*
 * Checks how CompositeDiscovery combines the answers of several sources. The fixture's composite()
 * wraps prepared Answers in FixedSource objects, in the given order, and run() drives one call to
 * its end on an io_context of its own. A question about one endpoint or about health stops at the
 * first success, while a listing goes through the sources and merges what they return by id.
 * Counters that the fixture shares with the sources show which of them were asked. The last two
 * tests check error and record texts without a source.
 */
#include "core/socket_discovery/composite_discovery.hpp"

#include "support/log_capture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace halvex::core::socket_discovery {
namespace {

using namespace std::chrono_literals;

template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  // Returns once the coroutine has finished and no work is left, so the future is ready by then.
  // Calling get() first would block this thread for good, as nothing else runs io. get() hands
  // back the result or rethrows what the coroutine threw.
  io.run();
  return future.get();
}

// The name serves as a mark of origin: tests give the same id from several sources and read from
// the name which one won.
DiscoveredVantle vantle(std::string id, std::string name) {
  DiscoveredVantle v;
  v.id = VantleId(std::move(id));
  v.name = std::move(name);
  return v;
}

// A source with fixed answers that counts how often it is asked.
class FixedSource : public VantleDiscovery {
 public:
  // A test sets just the answers it cares about; the others stay a Network error, so a source left
  // as it is counts as failing.
  struct Answers {
    DiscoveryOutcome<DiscoveredVantle> discover = DiscoveryClientError::Network{"down"};
    DiscoveryOutcome<std::vector<DiscoveredVantle>> all = DiscoveryClientError::Network{"down"};
    DiscoveryOutcome<VantleHealth> health = DiscoveryClientError::Network{"down"};
  };
  FixedSource(Answers answers, std::shared_ptr<std::atomic<int>> asked)
      : answers_(std::move(answers)), asked_(std::move(asked)) {}

  boost::asio::awaitable<DiscoveryOutcome<DiscoveredVantle>> discover(
      VantleEndpoint) const override {
    ++*asked_;
    co_return answers_.discover;
  }
  boost::asio::awaitable<DiscoveryOutcome<std::vector<DiscoveredVantle>>> discover_all()
      const override {
    ++*asked_;
    co_return answers_.all;
  }
  boost::asio::awaitable<DiscoveryOutcome<VantleHealth>> check_health(VantleId) const override {
    ++*asked_;
    co_return answers_.health;
  }

 private:
  Answers answers_;
  // Shared with the test because the composite takes over the source itself. One counter serves
  // the three methods, and being behind a pointer it can go up in const calls.
  std::shared_ptr<std::atomic<int>> asked_;
};

class Composite : public ::testing::Test {
 protected:
  std::shared_ptr<VantleDiscovery> composite(std::vector<FixedSource::Answers> answers) {
    std::vector<std::unique_ptr<VantleDiscovery>> sources;
    for (auto& a : answers) {
      // Appended in step with sources, so asked(i) belongs to the answer at index i. A second
      // composite() call in the same test would add its counters after the first one's and shift
      // the numbers.
      asked_.push_back(std::make_shared<std::atomic<int>>(0));
      sources.push_back(std::make_unique<FixedSource>(std::move(a), asked_.back()));
    }
    return std::make_shared<CompositeDiscovery>(std::move(sources));
  }
  int asked(std::size_t source) const { return *asked_.at(source); }

  std::vector<std::shared_ptr<std::atomic<int>>> asked_;
  test_logs::LogCapture logs_{"halvex_core::discovery_modern"};
};

// With no source the calls differ: discover and get fail as not found, naming the endpoint or id,
// while discover_all succeeds with an empty list and check_health succeeds with Unknown.
TEST_F(Composite, WithoutSourcesNothingIsFound) {
  const auto discovery = std::make_shared<CompositeDiscovery>();
  const auto found = run(discovery->discover(VantleEndpoint{"unix:///run/x.sock", nullptr}));
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message(), "Vantle not found at unix:///run/x.sock");
  const auto all = run(discovery->discover_all());
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty());
  EXPECT_EQ(run(discovery->check_health(VantleId("ferrox"))).value(), VantleHealth::Unknown);
  const auto got = run(discovery->get(VantleId("ferrox")));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "Vantle not found at ferrox");
  EXPECT_TRUE(logs_.lines().empty());
}

TEST_F(Composite, DiscoverTakesTheFirstSuccessAndAsksNoFurther) {
  FixedSource::Answers failing;
  FixedSource::Answers answering;
  answering.discover = vantle("ferrox", "from B");
  FixedSource::Answers later;
  later.discover = vantle("ferrox", "from C");
  const auto discovery = composite({failing, answering, later});
  const auto found = run(discovery->discover(VantleEndpoint{"x", nullptr}));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->name, "from B");
  EXPECT_EQ(asked(2), 0);
  EXPECT_TRUE(logs_.lines().empty()) << "a source's error is dropped without a log line";
}

TEST_F(Composite, DiscoverAllMergesByIdLastSourceWinsAndLogsFailures) {
  FixedSource::Answers failing;
  failing.all = DiscoveryClientError::AuthFailed{"ferrox"};
  FixedSource::Answers a;
  a.all = std::vector<DiscoveredVantle>{vantle("ferrox", "A"), vantle("lyrion", "A")};
  FixedSource::Answers b;
  // ferrox arrives three times, as A, B1 and B2, and the last one stays, whether the repeat comes
  // from another source or the same one. lyrion comes from a alone and keeps A.
  b.all = std::vector<DiscoveredVantle>{vantle("ferrox", "B1"), vantle("ferrox", "B2")};
  const auto discovery = composite({failing, a, b});

  auto all = run(discovery->discover_all()).value();
  // Sorted here so that the checks by index do not lean on the order of the merged list.
  std::sort(all.begin(), all.end(),
            [](const auto& x, const auto& y) { return x.id.view() < y.id.view(); });
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].id, "ferrox");
  EXPECT_EQ(all[0].name, "B2");
  EXPECT_EQ(all[1].name, "A");
  EXPECT_TRUE(logs_.has(spdlog::level::warn,
                        "Discovery source failed: Authentication failed for vantle ferrox"));
  EXPECT_EQ(logs_.lines().size(), 1u);
}

TEST_F(Composite, CheckHealthTakesTheFirstAnswer) {
  FixedSource::Answers failing;
  FixedSource::Answers degraded;
  degraded.health = VantleHealth::Degraded;
  FixedSource::Answers healthy;
  healthy.health = VantleHealth::Healthy;
  const auto discovery = composite({failing, degraded, healthy});
  // Degraded is a success too, so the healthy source behind it is not consulted: the first answer
  // counts, not the best.
  EXPECT_EQ(run(discovery->check_health(VantleId("ferrox"))).value(), VantleHealth::Degraded);
  EXPECT_EQ(asked(2), 0);
  EXPECT_TRUE(logs_.lines().empty());
}

TEST_F(Composite, GetMatchesTheIdByExactBytes) {
  FixedSource::Answers a;
  a.all = std::vector<DiscoveredVantle>{vantle("ferrox", "A")};
  const auto discovery = composite({a});
  EXPECT_EQ(run(discovery->get(VantleId("ferrox"))).value().name, "A");
  const auto other_case = run(discovery->get(VantleId("Ferrox")));
  ASSERT_FALSE(other_case);
  EXPECT_EQ(other_case.error().message(), "Vantle not found at Ferrox");
}

TEST(DiscoveryClientErrorText, EachVariantReadsAsDocumented) {
  // context() wraps the first text: message() shows the outermost layer, "reading vantle list",
  // and source() gives what lies beneath, "disk gone".
  base::ErrorChain wrapped = base::ErrorChain::because("disk gone").context("reading vantle list");
  const struct {
    DiscoveryClientError error;
    std::string message;
    std::string debug;
  } cases[] = {
      {DiscoveryClientError::NotFound{"x"}, "Vantle not found at x",
       R"(NotFound { endpoint: "x" })"},
      {DiscoveryClientError::Timeout{5s}, "Connection timeout after 5s", "Timeout { timeout: 5s }"},
      {DiscoveryClientError::Timeout{250ms}, "Connection timeout after 250ms",
       "Timeout { timeout: 250ms }"},
      {DiscoveryClientError::InvalidResponse{"no id"}, "Invalid response from vantle: no id",
       R"(InvalidResponse { message: "no id" })"},
      {DiscoveryClientError::AuthFailed{"ferrox"}, "Authentication failed for vantle ferrox",
       R"(AuthFailed { id: "ferrox" })"},
      {DiscoveryClientError::Network{"reset"}, "Network error: reset", R"(Network("reset"))"},
      {DiscoveryClientError::Other{wrapped}, "reading vantle list", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    if (!c.debug.empty()) {
      EXPECT_EQ(c.error.debug_form().text(), c.debug);
    }
  }
  const DiscoveryClientError other = DiscoveryClientError::Other{wrapped};
  ASSERT_TRUE(other.source().has_value());
  EXPECT_EQ(other.source()->full(), "disk gone");
  EXPECT_FALSE(DiscoveryClientError(DiscoveryClientError::Network{"x"}).source().has_value());
}

TEST(DiscoveryRecords, TextForms) {
  EXPECT_EQ(to_string(VantleHealth::Degraded), "degraded");
  EXPECT_EQ(debug_name(VantleType::Ai), "Ai");
  EXPECT_EQ(lower_name(VantleType::Visualization), "visualization");
  // A pre-release follows a hyphen and build data a plus sign; when a part is empty its sign goes
  // too, which gives 0.4.0 below.
  EXPECT_EQ((SemanticVersion{1, 2, 3, "rc.1", "linux"}).to_string(), "1.2.3-rc.1+linux");
  EXPECT_EQ((SemanticVersion{0, 4, 0, "", ""}).to_string(), "0.4.0");
}

}  // namespace
}  // namespace halvex::core::socket_discovery
