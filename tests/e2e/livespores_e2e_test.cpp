// `halvex api --port P` lists the LiveSpore devices it finds under /media, /mnt and /run/media.
// The test cannot touch this machine's mount roots, so a shell script runs halvex in a private
// mount namespace (and a private PID namespace, which takes halvex down with the script) with
// fresh tmpfs mounts over the three roots, makes a device there and asks the route with curl,
// once as a cold spore and once more after adding tower.toml. Where the namespace or the mounts
// are refused, the test is skipped with the reason.

#include "base/json/read.hpp"
#include "e2e/curl_reply.hpp"
#include "support/build_paths.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace halvex::test_support {
namespace {

namespace fs = std::filesystem;

// The script's exit status when the namespace is there but a tmpfs mount is refused.
constexpr int kMountRefused = 77;

constexpr std::string_view kSeedText = "livespore-seed-bytes-never-shown";

// Runs inside the namespaces as PID 1: $1 the halvex executable, $2 the TCP port, $3 the test's
// directory. halvex is started from its own directory, which stays reachable even when a tmpfs
// comes to lie over the path it was reached by.
constexpr std::string_view kScript = R"(set -eu
halvex_dir=$(dirname "$1"); port=$2; work=$3
: > "$work/entered"
for root in /media /mnt; do
  [ -d "$root" ] || { echo "$root is missing" >&2; exit 77; }
  mount -t tmpfs tmpfs "$root" || exit 77
done
if [ -d /run/media ]; then
  mount -t tmpfs tmpfs /run/media || exit 77
else
  mount -t tmpfs tmpfs /run || exit 77
  mkdir /run/media
fi
mkdir -p /media/usb1/verovorIre
printf '%s' "$SEED_TEXT" > /media/usb1/.family.seed
printf '\177ELF' > /media/usb1/verovorIre/ferrox
printf '[vantle]\n' > /media/usb1/verovorIre/manifest.toml

cd "$halvex_dir"
./halvex api --port "$port" > "$work/halvex.log" 2>&1 &
halvex_pid=$!
trap 'kill $halvex_pid 2>/dev/null || true; wait $halvex_pid 2>/dev/null || true' EXIT

url="http://127.0.0.1:$port/api/v1/livespores"
tries=0
until curl -sS --fail --max-time 5 -o "$work/cold.json" "$url" 2>/dev/null; do
  tries=$((tries + 1))
  if [ $tries -ge 600 ] || ! kill -0 $halvex_pid 2>/dev/null; then
    echo "halvex did not answer on port $port" >&2
    exit 3
  fi
  sleep 0.1
done
: > /media/usb1/tower.toml
curl -sS --fail --max-time 5 -o "$work/live.json" "$url"
)";

std::optional<fs::path> program_on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const fs::path candidate = fs::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

std::string whole_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The one device of a reply, after the reply's own members are checked.
boost::json::object only_device(const std::string& body) {
  auto value = halvex::json::read(body);
  EXPECT_TRUE(value && value->is_object()) << body;
  if (!value || !value->is_object()) return {};
  const boost::json::object& reply = value->as_object();
  EXPECT_EQ(reply.at("count"), 1) << body;
  EXPECT_TRUE(reply.at("discovered_at").as_string().ends_with("+00:00")) << body;
  const boost::json::array& devices = reply.at("devices").as_array();
  EXPECT_EQ(devices.size(), 1u) << body;
  return devices.empty() ? boost::json::object{} : devices.front().as_object();
}

TEST(LiveSporesE2e, MountedSporeIsColdThenLiveWithTowerConfig) {
  const std::optional<fs::path> unshare = program_on_path("unshare");
  const std::optional<fs::path> curl = program_on_path("curl");
  if (!unshare || !curl) GTEST_SKIP() << "needs unshare and curl on PATH";

  TempDir temp;
  const fs::path script = temp.path() / "livespores.sh";
  std::ofstream(script) << kScript;
  for (const char* sub : {"home", "run", "sockets", "api"})
    fs::create_directories(temp.path() / sub);

  std::vector<std::string> argv{unshare->string()};
  if (::geteuid() != 0) argv.push_back("--map-root-user");
  for (const char* flag : {"--mount", "--pid", "--fork", "--kill-child"}) argv.push_back(flag);
  for (std::string arg :
       {std::string("/bin/sh"), script.string(), built_executable("halvex").value().string(),
        std::to_string(free_port()), temp.path().string()})
    argv.push_back(std::move(arg));

  const fs::path home = temp.path() / "home";
  SpawnOptions options;
  options.env = {{"SEED_TEXT", std::string(kSeedText)},
                 {"HALVEX_DARK_FOREST", "0"},
                 {"HALVEX_SOVEREIGN", std::nullopt},
                 {"HALVEX_STANDALONE_MODE", std::nullopt},
                 {"HALVEX_API_SOCKET_PATH", (temp.path() / "api" / "api.sock").string()},
                 {"HALVEX_SOCKET_DIR", (temp.path() / "sockets").string()},
                 {"XDG_RUNTIME_DIR", (temp.path() / "run").string()},
                 {"XDG_DATA_HOME", (home / "data").string()},
                 {"XDG_STATE_HOME", (home / "state").string()},
                 {"XDG_CONFIG_HOME", (home / "config").string()},
                 {"HOME", home.string()},
                 {"FAMILY_ID", std::nullopt},
                 {"HALVEX_FAMILY_ID", std::nullopt},
                 {"NO_COLOR", "1"},
                 {"SPDLOG_LEVEL", "info"}};
  const CompletedRun run =
      ChildProcess::run_to_completion(argv, std::move(options), std::chrono::seconds(120)).value();

  if (!fs::exists(temp.path() / "entered"))
    GTEST_SKIP() << "a private mount namespace is refused here: " << run.err;
  if (run.status.code == kMountRefused)
    GTEST_SKIP() << "tmpfs mounts over the media roots are refused here: " << run.err;
  const std::string log = whole_file(temp.path() / "halvex.log");
  ASSERT_TRUE(run.status.success()) << run.err << "\nhalvex:\n" << log;

  const std::string cold_body = whole_file(temp.path() / "cold.json");
  const boost::json::object cold = only_device(cold_body);
  EXPECT_EQ(cold.at("id"), "usb1");
  EXPECT_EQ(cold.at("mount_point"), "/media/usb1");
  EXPECT_EQ(cold.at("label"), "usb1");
  EXPECT_EQ(cold.at("has_genetic_seed"), true);
  EXPECT_TRUE(cold.at("genetic_preview").is_null());
  EXPECT_EQ(cold.at("vantles"), boost::json::value(boost::json::array{"ferrox"}));
  EXPECT_EQ(cold.at("spore_type"), "cold");
  EXPECT_GT(cold.at("total_space").to_number<std::uint64_t>(), 0u);

  const std::string live_body = whole_file(temp.path() / "live.json");
  EXPECT_EQ(only_device(live_body).at("spore_type"), "live");

  for (const std::string* text : {&cold_body, &live_body, &log})
    EXPECT_EQ(text->find(kSeedText), std::string::npos);
  EXPECT_NE(log.find("Discovered 1 LiveSpore device(s)"), std::string::npos) << log;
}

}  // namespace
}  // namespace halvex::test_support
