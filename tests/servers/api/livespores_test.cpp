// The LiveSpore device listing: the device record's text, the inspection of devices made in a
// temporary directory, the reply around a failed scan, and the route.

#include "servers/api/handlers/livespores.hpp"

#include "api_test_support.hpp"
#include "base/json/read.hpp"
#include "base/log_targets.hpp"
#include "packaging/spore/async_fs.hpp"
#include "servers/api/router.hpp"
#include "support/io_run.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace halvex::api {
namespace {

namespace fs = std::filesystem;
using test_logs::LogCapture;

// Checks a device listing from directory scan to HTTP reply. The record tests compare serialized
// text byte for byte and pin the percentage arithmetic. The inspection test builds fake mount
// points under a temporary root and sends them through reply_for, which scans first and then hands
// the scan to livespores_reply. The last two tests feed that second step a failed scan and call
// the route on the real host, where just the shape of the answer can be known. Log captures must
// exist before the code they observe runs.
TEST(LiveSporeDeviceRecord, MembersInOrderAbsentOnesNull) {
  LiveSporeDevice full{"usb1", "/media/usb1",        "usb1",         250, 1000, 75.0,
                       true,   {"ferrox", "lyrion"}, SporeType::Cold};
  LiveSporeDevice bare{"unknown", "/mnt/\xEF\xBF\xBD", std::nullopt, 0, 0, 0.0, false,
                       {},        std::nullopt};
  LiveSporeDevice live = bare;
  // The percentage is stored without matching sizes: both spaces stay 0, yet the text must show
  // 33.333333333333336. The serializer therefore writes the field as given, with enough digits to
  // read back as the same double.
  live.spore_type = SporeType::Live;
  live.utilization_percent = 100.0 / 3.0;
  const struct {
    LiveSporeDevice device;
    std::string text;
  } cases[] = {
      {full, R"({"id":"usb1","mount_point":"/media/usb1","label":"usb1","available_space":250,)"
             R"("total_space":1000,"utilization_percent":75.0,"has_genetic_seed":true,)"
             R"("genetic_preview":null,"vantles":["ferrox","lyrion"],"spore_type":"cold"})"},
      {bare, R"({"id":"unknown","mount_point":"/mnt/)"
             "\xEF\xBF\xBD"
             R"(","label":null,"available_space":0,"total_space":0,"utilization_percent":0.0,)"
             R"("has_genetic_seed":false,"genetic_preview":null,"vantles":[],"spore_type":null})"},
      {live, R"({"id":"unknown","mount_point":"/mnt/)"
             "\xEF\xBF\xBD"
             R"(","label":null,"available_space":0,"total_space":0,)"
             R"("utilization_percent":33.333333333333336,"has_genetic_seed":false,)"
             R"("genetic_preview":null,"vantles":[],"spore_type":"live"})"},
  };
  for (const auto& c : cases) {
    std::string out;
    serialize_livespore_device(out, c.device);
    EXPECT_EQ(out, c.text);
  }
}

// The result is the used share: 25 available of 100 gives 75.0. A total of 0 yields 0.0 rather
// than a division by zero, and the largest 64-bit total must still give exactly 100.0.
TEST(LiveSporeDeviceRecord, UtilizationPercent) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const struct {
    std::uint64_t available, total;
    double percent;
  } cases[] = {
      {0, 0, 0.0},      {7, 0, 0.0},     {25, 100, 75.0},
      {100, 100, 0.0},  {0, 100, 100.0}, {200, 100, 0.0},  // available above total: never negative
      {0, kMax, 100.0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(utilization_percent(c.available, c.total), c.percent)
        << c.available << " of " << c.total;
}

// Creates the missing parent directories, so callers need no set-up of their own. The temporary
// stream closes at the end of its statement, so the bytes are on disk before a scan starts.
void put_spore_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// The seed's bytes: none of them may show in a reply or a log line.
const std::string kSeedBytes = "SEED-BYTES-\x01\x02\xff-SECRET";

// Runs both steps to completion on one io_context, scan before reply, without going through the
// router.
LiveSporesReply reply_for(std::vector<fs::path> roots) {
  boost::asio::io_context io;
  spore::UsbScan scan = test_support::run(io, spore::discover_usb_devices_under(std::move(roots)));
  return test_support::run(io, livespores_reply(std::move(scan)));
}

TEST(LiveSporeInspection, MarkersFillTheFields) {
  test_support::TempDir temp;
  const fs::path root = temp.path() / "media";
  // usb1: a seed and a verovorIre with one binary among everything that is not one.
  const fs::path vantles = root / "usb1" / "verovorIre";
  put_spore_file(root / "usb1" / ".family.seed", kSeedBytes);
  // The literal is split because E is a hex digit: written together, the escape would run on and
  // swallow it.
  put_spore_file(vantles / "ferrox",
                 "\x7f"
                 "ELF");
  put_spore_file(vantles / "lyrion.v2", "bin");  // only the last extension counts
  // None of these names may be listed. The upper-case JSON shows that the extension is compared
  // without regard to case, and the last name is not valid UTF-8.
  for (const char* other :
       {".hidden", "manifest.toml", "checksums.JSON", "ferrox.genome", "\xff-not-utf8"})
    put_spore_file(vantles / other, "x");
  fs::create_directory(vantles / "subdir");
  // The link leads to a regular file that is itself listed, yet the link must not appear as a
  // third entry.
  fs::create_symlink(vantles / "ferrox", vantles / "ferrox-link");
  // usb2: a seed and a tower.toml; tower: tower.toml alone.
  put_spore_file(root / "usb2" / ".family.seed", "");
  // With both markers present, tower.toml decides the type: usb2 is expected Live, while usb1,
  // with a seed alone, is Cold.
  put_spore_file(root / "usb2" / "tower.toml", "");
  put_spore_file(root / "tower" / "tower.toml", "");
  // empty: no marker; odd: a seed that is a directory (any entry counts), verovorIre a file;
  // dangling: a seed link to nothing is no seed.
  fs::create_directories(root / "empty");
  fs::create_directories(root / "odd" / ".family.seed");
  put_spore_file(root / "odd" / "verovorIre", "x");
  fs::create_directories(root / "dangling");
  fs::create_symlink(temp.path() / "gone", root / "dangling" / ".family.seed");
  // A directory name of one invalid byte. It is still a device, but the byte cannot appear in JSON
  // text as it stands.
  fs::create_directories(root / std::string("\xff"));

  LogCapture handler_logs(std::string(base::log_targets::kApiHandlersLivespores));
  LogCapture scan_logs(std::string(base::log_targets::kSporeUsb));
  const LiveSporesReply reply = reply_for({root});
  // Seven directories were made under the root, and those without a marker count too. Stopping
  // here on a mismatch keeps the lookups below from throwing.
  ASSERT_EQ(reply.count, 7u);
  ASSERT_EQ(reply.devices.size(), 7u);

  // Keyed by mount point, since directory iteration promises no order.
  std::map<std::string, LiveSporeDevice> by_mount;
  for (const LiveSporeDevice& device : reply.devices) by_mount[device.mount_point] = device;
  auto device = [&](const std::string& name) { return by_mount.at((root / name).string()); };

  const LiveSporeDevice usb1 = device("usb1");
  EXPECT_EQ(usb1.id, "usb1");
  EXPECT_EQ(usb1.label, "usb1");
  EXPECT_TRUE(usb1.has_genetic_seed);
  EXPECT_EQ(usb1.spore_type, SporeType::Cold);
  // Sorted before comparing for the same reason: the entries come in whatever order the file
  // system gives.
  std::vector<std::string> found = usb1.vantles;
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"ferrox", "lyrion.v2"}));
  // The sizes come from the file system holding the temporary directory, so no exact figure can be
  // expected.
  EXPECT_GT(usb1.total_space, 0u);
  EXPECT_EQ(usb1.utilization_percent, utilization_percent(usb1.available_space, usb1.total_space));

  const struct {
    std::string name;
    bool seed;
    std::optional<SporeType> type;
  } markers[] = {
      {"usb2", true, SporeType::Live},   {"tower", false, SporeType::Live},
      {"empty", false, std::nullopt},    {"odd", true, SporeType::Cold},
      {"dangling", false, std::nullopt},
  };
  for (const auto& m : markers) {
    const LiveSporeDevice d = device(m.name);
    EXPECT_EQ(d.has_genetic_seed, m.seed) << m.name;
    EXPECT_EQ(d.spore_type, m.type) << m.name;
    // This covers odd as well, where verovorIre is a plain file: it gives an empty list and not a
    // failed scan.
    EXPECT_TRUE(d.vantles.empty()) << m.name;
  }

  // The invalid byte shows as U+FFFD in the mount point, while the id falls back to "unknown" and
  // the label is absent.
  const LiveSporeDevice odd_name = device("\xEF\xBF\xBD");
  EXPECT_EQ(odd_name.id, "unknown");
  EXPECT_EQ(odd_name.label, std::nullopt);

  const std::string body = reply.to_json();
  EXPECT_EQ(body.find("SEED-BYTES"), std::string::npos);
  for (const auto* logs : {&handler_logs, &scan_logs}) EXPECT_FALSE(logs->contains("SEED-BYTES"));
  // Comparing the whole list also proves that no warning was logged for the odd entries.
  EXPECT_EQ(handler_logs.messages(), std::vector<std::string>{"Discovered 7 LiveSpore device(s)"});
}

TEST(LiveSporeReply, FailedScanIsLoggedAndAnsweredAsNoDevices) {
  LogCapture logs(std::string(base::log_targets::kApiHandlersLivespores));
  boost::asio::io_context io;
  spore::UsbScan failed = spore::SporeError(spore::SporeError::Io{spore::lost_task_failure()});
  const LiveSporesReply reply = test_support::run(io, livespores_reply(std::move(failed)));
  EXPECT_TRUE(logs.has(spdlog::level::err,
                       "Failed to discover USB devices: I/O error: background task failed"));
  EXPECT_TRUE(logs.has(spdlog::level::info, "Discovered 0 LiveSpore device(s)"));

  const std::string body = reply.to_json();
  // The prefix stops at the opening quote of the timestamp, which changes with each run; the
  // ending then checks its UTC offset.
  const std::string prefix = R"({"devices":[],"count":0,"discovered_at":")";
  ASSERT_TRUE(body.starts_with(prefix)) << body;
  EXPECT_TRUE(body.ends_with("+00:00\"}")) << body;
}

TEST(LiveSporeRoute, AnswersWithTheDevicesOfThisHost) {
  LogCapture logs(std::string(base::log_targets::kApiHandlersLivespores));
  const RouterHandle router =
      build_route_table(testing::test_state(), DarkForestGateConfig{"f", std::nullopt, false});
  boost::asio::io_context io;
  const HttpResponse response =
      test_support::run(io, router->handle(testing::request("GET", "/api/v1/livespores")));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.header("content-type"), "application/json");
  auto value = json::read(response.body);
  ASSERT_TRUE(value && value->is_object()) << response.body;
  const boost::json::object& reply = value->as_object();
  // A Boost.JSON object iterates in insertion order, so this checks the member order of the text
  // too.
  std::vector<std::string> keys;
  for (const auto& member : reply) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"devices", "count", "discovered_at"}));
  EXPECT_EQ(reply.at("count").to_number<std::size_t>(), reply.at("devices").as_array().size());
  // Just the first message is fixed, because what follows depends on the devices of the host.
  EXPECT_EQ(logs.messages().front(), "Discovering LiveSpore USB devices");
}

}  // namespace
}  // namespace halvex::api
