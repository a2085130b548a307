// `halvex api --port P` serves vantle binaries out of the distribution tree GENOMEBIN_PATH names
// and copies them onto a LiveSpore directory. A shell script drives it with curl: first while the
// tree is not there yet (503), then, the tree moved into place (nothing is cached), a download by
// "latest", the same as HEAD, a LiveSpore update whose manifest also holds a key that would
// lead out of the tree, and one onto a device whose architecture directory links elsewhere.

#include "e2e/curl_reply.hpp"
#include "support/build_paths.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace halvex::test_support {
namespace {

namespace fs = std::filesystem;

// $1 the halvex executable, $2 the TCP port, $3 the test's directory (also halvex's working
// directory, so that no relative tree candidate is found).
constexpr std::string_view kDistScript = R"sh(set -eu
halvex=$1; port=$2; work=$3
cd "$work"
"$halvex" api --port "$port" > "$work/halvex.log" 2>&1 &
halvex_pid=$!
trap 'kill $halvex_pid 2>/dev/null || true; wait $halvex_pid 2>/dev/null || true' EXIT

base="http://127.0.0.1:$port/api/v1/genome/dist"
first_status() {
  curl -sS --max-time 5 -o "$work/no_root.json" -w '%{http_code}' "$1" 2>/dev/null || true
}
tries=0
until [ "$(first_status "$base/ferrox/latest/x86_64-linux-musl")" = 503 ]; do
  tries=$((tries + 1))
  if [ $tries -ge 600 ] || ! kill -0 $halvex_pid 2>/dev/null; then
    echo "halvex did not answer on port $port" >&2
    exit 3
  fi
  sleep 0.1
done
mv "$work/staged" "$work/tree"
curl -sS --fail --max-time 5 -D "$work/get.headers" -o "$work/get.bin" \
  "$base/ferrox/latest/x86_64-linux-musl"
curl -sS --fail --max-time 5 -I -o "$work/head.headers" "$base/ferrox/latest/x86_64-linux-musl"
curl -sS --fail --max-time 5 -X POST -H 'content-type: application/json' \
  -d "{\"target_path\":\"$work/spore\",\"architectures\":[\"x86_64-linux-musl\"]}" \
  -o "$work/update.json" "$base/update-livespore"
curl -sS --max-time 5 -X POST -H 'content-type: application/json' \
  -d "{\"target_path\":\"$work/linked\",\"architectures\":[\"x86_64-linux-musl\"]}" \
  -o "$work/linked.json" -w '%{http_code}' "$base/update-livespore" > "$work/linked.status"
)sh";

// The quoted key is one TOML name, slashes included. Joined to tree/vantles it leads to x beside
// the tree. It lists no architectures, unlike ferrox.
constexpr std::string_view kDistManifestText = R"([manifest]
version = "1.0.0"

[vantles.ferrox]
latest = "1.2.0"
architectures = ["x86_64-linux-musl"]

[vantles."../../x"]
latest = "1.0.0"
)";

// Two literals, because a hex escape takes in as many hex digits as follow and the E of ELF is
// one. The whole is 28 bytes, the size expected in the headers and the update reply.
constexpr std::string_view kDistBinary =
    "\x7f"
    "ELF ferrox 1.2.0 for x86_64";

std::string dist_file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Creates the missing parents, so the first call also makes the staged directory. The temporary
// stream is closed when the statement ends, with the bytes written.
void put_dist_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// The header block with names dist_lowered, for lookups that ignore the server's spelling.
std::string dist_lowered(std::string text) {
  // Values are lowered along with names, so the expected texts must be all lower case. The
  // unsigned char parameter matters: tolower is undefined for negative values other than EOF.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The test lays out the files, lets the script start the server and make the requests in order,
// and then judges the files the script leaves in the work directory.
TEST(GenomeDistE2e, ServesDownloadsAndUpdatesALiveSporeFromTheTree) {
  if (::access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "needs curl";
  TempDir temp;
  const fs::path work = temp.path();
  // GENOMEBIN_PATH names "tree", which does not exist until the script renames this directory. The
  // server therefore starts without a tree, and then meets a complete one.
  const fs::path staged = work / "staged";
  put_dist_file(staged / "manifest.toml", kDistManifestText);
  // The size recorded here is 1 while the binary has 28 bytes. The replies must say 28, so the
  // number has to come from the file and not from this table.
  put_dist_file(staged / "checksums.toml", "[ferrox.\"1.2.0\".\"x86_64-linux-musl\"]\nsize = 1\n");
  put_dist_file(staged / "vantles" / "ferrox" / "v1.2.0" / "ferrox-x86_64-linux-musl", kDistBinary);
  // An older version with other contents: had "latest" been resolved to it, the download would
  // read "old".
  put_dist_file(staged / "vantles" / "ferrox" / "v1.0.0" / "ferrox-x86_64-linux-musl", "old");
  // Where the key "../../x" would lead from the tree's vantles directory.
  fs::create_directories(work / "x" / "v1.0.0");
  // Bait for the escaping key. In the layout vantles/name/vVERSION/name-arch, the name "../../x"
  // gives tree/vantles/../../x/v1.0.0/../../x-x86_64-linux-musl, which is this file. The
  // directories made above let that path resolve.
  put_dist_file(work / "x-x86_64-linux-musl", "outside the tree");
  const fs::path script = work / "genome_dist.sh";
  std::ofstream(script) << kDistScript;
  for (const char* sub : {"home", "run", "sockets", "api"}) fs::create_directories(work / sub);
  // A device whose architecture directory is a link to a directory off the device.
  fs::create_directories(work / "elsewhere");
  // The vantles directory is real and just the x86_64 entry below it is a link, so the update
  // meets the link at its last step down.
  fs::create_directories(work / "linked" / "vantles");
  fs::create_directory_symlink(work / "elsewhere", work / "linked" / "vantles" / "x86_64");

  const fs::path home = work / "home";
  SpawnOptions options;
  options.env = {{"GENOMEBIN_PATH", (work / "tree").string()},
                 {"HALVEX_DARK_FOREST", "0"},
                 {"HALVEX_SOVEREIGN", std::nullopt},
                 {"HALVEX_STANDALONE_MODE", std::nullopt},
                 {"HALVEX_API_SOCKET_PATH", (work / "api" / "api.sock").string()},
                 {"HALVEX_SOCKET_DIR", (work / "sockets").string()},
                 {"XDG_RUNTIME_DIR", (work / "run").string()},
                 {"XDG_DATA_HOME", (home / "data").string()},
                 {"XDG_STATE_HOME", (home / "state").string()},
                 {"XDG_CONFIG_HOME", (home / "config").string()},
                 {"HOME", home.string()},
                 {"FAMILY_ID", std::nullopt},
                 {"HALVEX_FAMILY_ID", std::nullopt},
                 {"NO_COLOR", "1"},
                 {"SPDLOG_LEVEL", "info"}};
  // The arguments are the script's $1 to $3 in order. The script's wait for the server sleeps for
  // up to 600 times 0.1 s, about 60 s, which the 120 s limit leaves room for, though slow curl
  // attempts add to it.
  const CompletedRun run =
      ChildProcess::run_to_completion(
          {"/bin/sh", script.string(), built_executable("halvex").value().string(),
           std::to_string(free_port()), work.string()},
          std::move(options), std::chrono::seconds(120))
          .value();
  // Read before the assertion, so that a failed script is reported together with the server's log.
  const std::string log = dist_file_text(work / "halvex.log");
  ASSERT_TRUE(run.status.success()) << run.err << "\nhalvex:\n" << log;

  // Each poll overwrites this file, and the loop ends on the first 503, so it holds that answer's
  // body.
  EXPECT_EQ(dist_file_text(work / "no_root.json"),
            R"({"error":"Genome distribution not configured","code":"GENOMEBIN_NOT_FOUND"})");

  EXPECT_EQ(dist_file_text(work / "get.bin"), kDistBinary);
  // HEAD must announce the same headers as GET, including the length of 28 for a body it does not
  // send.
  for (const char* headers : {"get.headers", "head.headers"}) {
    const std::string text = dist_lowered(dist_file_text(work / headers));
    EXPECT_NE(text.find("x-vantle-version: 1.2.0\r\n"), std::string::npos) << headers << text;
    EXPECT_NE(text.find("x-vantle-name: ferrox\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("content-length: " + std::to_string(kDistBinary.size()) + "\r\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("x-vantle-arch: x86_64-linux-musl\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("content-type: application/octet-stream\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("content-disposition: attachment; filename=\"ferrox-x86_64-linux-musl\""),
              std::string::npos)
        << text;
  }

  // One binary is counted although the manifest has two keys, and 28 bytes come out as 0 MB. The
  // last literal needs its own delimiter, because the text holds a parenthesis followed by a
  // quote, which would end a plain raw string.
  EXPECT_EQ(
      dist_file_text(work / "update.json"),
      R"({"success":true,"binaries_copied":1,"total_size":)" + std::to_string(kDistBinary.size()) +
          R"(,"by_arch":{"x86_64":{"count":1,"size":)" + std::to_string(kDistBinary.size()) +
          R"x(,"vantles":["ferrox"]}},"message":"Updated LiveSpore with 1 binaries (0 MB)"})x");
  // On the device the path drops the version and shortens the target to x86_64.
  EXPECT_EQ(dist_file_text(work / "spore" / "vantles" / "x86_64" / "ferrox"), kDistBinary);
  EXPECT_EQ(dist_file_text(work / "spore" / "manifest.toml"), kDistManifestText);
  // Where the escaping key could have landed: vantles/x86_64/../../x is x in the spore's root, and
  // one level less is vantles/x.
  EXPECT_FALSE(fs::exists(work / "spore" / "x"));
  EXPECT_FALSE(fs::exists(work / "spore" / "vantles" / "x"));
  EXPECT_NE(log.find("🎉 LiveSpore updated: 1 binaries"), std::string::npos) << log;

  EXPECT_EQ(dist_file_text(work / "linked.status"), "500");
  // The message names the link itself, not the directory it points to.
  EXPECT_EQ(dist_file_text(work / "linked.json"),
            R"({"error":"Failed to create target directory: )" +
                (work / "linked" / "vantles" / "x86_64").string() +
                R"( is a symbolic link","code":"DIR_CREATE_ERROR"})");
  // Nothing was written through the link, and the manifest was not copied either, so the refused
  // update leaves the device as it was.
  EXPECT_TRUE(fs::is_empty(work / "elsewhere"));
  EXPECT_FALSE(fs::exists(work / "linked" / "manifest.toml"));
}

}  // namespace
}  // namespace halvex::test_support
