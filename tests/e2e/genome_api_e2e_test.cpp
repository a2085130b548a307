// The genome routes of `halvex api --port P` with the real executable and curl: a build from a
// file on disk lands in the store under the data directory, verify-file tells a good genomeBin
// from a damaged one, refusals are bare statuses, compose and self-replicate save genomes that
// verify by id, and with the gate on nothing is built without a token.

#include "e2e/curl_reply.hpp"
#include "support/build_paths.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvex::test_support::genome_api_e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Binary mode keeps the bytes exact for comparison. A path that cannot be opened gives an empty
// string and no error.
std::string whole_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A status and a body, as curl got them.
struct Answer {
  // Zero when no HTTP response came: curl then prints 000, which atoi turns into 0.
  int status = 0;
  std::string body;
};

// A test calls start() first and ask() afterwards: start() stores the port that ask() puts in its
// URLs, so an earlier request would go to port 0. The test keeps the returned process in a local
// variable, which is destroyed before the fixture and its directory.
class GenomeApiE2e : public ::testing::Test {
 protected:
  // `halvex api --port P` over this test's directories, once its TCP listener is up.
  ChildProcess start(bool gate) {
    // Picked before the spawn, because the number goes both on the command line and into the
    // listener line awaited below.
    port_ = free_port();
    SpawnOptions options;
    options.capture_stdout = true;
    // The data, state, runtime and socket paths lie inside this test's directory, so a search for
    // stored genomes does not meet those of another run. With the gate off HALVEX_DARK_FOREST is
    // "0"; with it on the entry carries no value. The explicit optional gives both arms of the
    // conditional one type.
    options.env = {{"XDG_DATA_HOME", dir_.file("data")},
                   {"XDG_RUNTIME_DIR", dir_.path().string()},
                   {"XDG_STATE_HOME", dir_.file("state")},
                   {"HOME", dir_.path().string()},
                   {"HALVEX_SOCKET_DIR", dir_.file("run")},
                   {"HALVEX_API_SOCKET_PATH", dir_.file("api.sock")},
                   {"FAMILY_ID", "genomee2e"},
                   {"HALVEX_DARK_FOREST", gate ? std::nullopt : std::optional<std::string>("0")},
                   {"HALVEX_SOVEREIGN", std::nullopt},
                   {"HALVEX_API_SOCKET", std::nullopt},
                   {"HALVEX_STANDALONE_MODE", std::nullopt},
                   {"NO_COLOR", "1"},
                   {"SPDLOG_LEVEL", std::nullopt}};
    ChildProcess halvex = ChildProcess::spawn({built_executable("halvex").value().string(), "api",
                                               "--port", std::to_string(port_)},
                                              std::move(options))
                              .value();
    std::string seen;
    const bool up = read_stdout_until(
        halvex, "API TCP listener bound: 127.0.0.1:" + std::to_string(port_), seen, 60s);
    // EXPECT and not ASSERT, because a fatal gtest assertion returns void and this function
    // returns a process. The test therefore goes on after a failure here.
    EXPECT_TRUE(up) << seen;
    return halvex;
  }

  // curl against the server: a JSON POST when `body` is given, else a GET.
  Answer ask(const std::string& path, const std::optional<std::string>& body = std::nullopt) {
    // One file takes the replies of all calls, so the body is copied into the Answer before the
    // next call overwrites it. Calls must not overlap.
    const std::string out = dir_.file("reply");
    // The body goes to the file and -w prints the status, so standard output holds just the three
    // digits. Without --fail a 404 or 500 still exits 0: the success check below is about the
    // transfer, not the server's verdict. curl's 120 seconds run out before the process's 150, so
    // a hung request ends with curl's own error text.
    std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "--max-time", "120", "-o", out, "-w",
                                     "%{http_code}"};
    // Presence decides, not content: an empty string still makes a POST, as the self-replicate
    // call does. curl would read a body starting with @ as a file name; the JSON bodies start with
    // a brace.
    if (body) {
      argv.insert(argv.end(),
                  {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", *body});
    }
    argv.push_back("http://127.0.0.1:" + std::to_string(port_) + path);
    const CompletedRun run = ChildProcess::run_to_completion(argv, {}, 150s).value();
    EXPECT_TRUE(run.status.success()) << run.err;
    return {std::atoi(run.out.c_str()), whole_file(out)};
  }

  // Plain concatenation without escaping, so names and paths must hold no quote or backslash. With
  // no entries, build_body("d", "") gives {"name":"d","binaries":[]}, one of the refused requests
  // below.
  std::string build_body(const std::string& name, const std::string& entries) {
    return R"({"name":")" + name + R"(","binaries":[)" + entries + "]}";
  }
  static std::string binary_entry(const std::string& arch, const std::string& path) {
    return R"({"arch":")" + arch + R"(","path":")" + path + R"("})";
  }

  TempDir dir_;
  std::uint16_t port_ = 0;
};

// One server runs through all the steps, and later ones rely on genomes that earlier ones stored:
// compose names the ids of two builds made just before it.
TEST_F(GenomeApiE2e, BuildsVerifiesComposesAndSelfReplicates) {
  const std::string binary = dir_.file("vantle.bin");
  {
    // The inner block closes the stream, so the whole file is on disk before the server is asked
    // to read it.
    std::ofstream out(binary, std::ios::binary);
    for (int i = 0; i < 20000; ++i) out << "line " << i << " of a vantle\n";
  }
  ChildProcess halvex = start(false);

  const Answer built =
      ask("/api/v1/genome/build", build_body("demo", binary_entry("x86_64", binary)));
  EXPECT_EQ(built.status, 200);
  EXPECT_EQ(
      built.body,
      R"({"success":true,"genome_id":"demo-0.1.0","message":"Built genomeBin with 1 architectures"})");
  // The store lies under the data directory; find the file wherever the data directory put it.
  fs::path stored;
  for (const auto& entry : fs::recursive_directory_iterator(dir_.path() / "data")) {
    if (entry.path().filename() == "demo-0.1.0.genome") stored = entry.path();
  }
  ASSERT_FALSE(stored.empty()) << "no demo-0.1.0.genome under " << dir_.file("data");
  EXPECT_EQ(stored.parent_path().filename(), "genomes");

  const std::string valid = R"({"valid":true,"message":"All checksums valid"})";
  EXPECT_EQ(ask("/api/v1/genome/verify-file", R"({"path":")" + stored.string() + R"("})").body,
            valid);
  std::string text = whole_file(stored);
  // The assertion guards the arithmetic below: npos + 40 would wrap round to 39 and damage some
  // unrelated byte. The match is 9 characters long, so offset 40 is index 31 of the value. An A
  // becomes B and anything else becomes A, so the character is sure to change.
  const std::size_t data = text.find(R"("data": ")");
  ASSERT_NE(data, std::string::npos);
  text[data + 40] = text[data + 40] == 'A' ? 'B' : 'A';
  const std::string damaged = dir_.file("damaged.genome");
  std::ofstream(damaged, std::ios::binary) << text;
  // A damaged genome is still a successful request: the status is 200 and the verdict stands in
  // the body.
  const Answer verdict = ask("/api/v1/genome/verify-file", R"({"path":")" + damaged + R"("})");
  EXPECT_EQ(verdict.status, 200);
  EXPECT_NE(verdict.body.find(R"("valid":false)"), std::string::npos) << verdict.body;

  // Nothing writes to this fifo, so a plain blocking open for reading would wait without end. The
  // server has to answer instead, or curl's time limit fails the test.
  const std::string fifo = dir_.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Refusal {
    std::string body;
    int status;
  };
  // In order: an architecture name in the wrong case is 400, a missing binary 404, a path that is
  // no regular file 500, and an empty list of binaries 500.
  for (const Refusal& r : {Refusal{build_body("d", binary_entry("X86_64", binary)), 400},
                           Refusal{build_body("d", binary_entry("x86_64", dir_.file("none"))), 404},
                           Refusal{build_body("d", binary_entry("x86_64", fifo)), 500},
                           Refusal{build_body("d", ""), 500}}) {
    const Answer answer = ask("/api/v1/genome/build", r.body);
    EXPECT_EQ(answer.status, r.status) << r.body;
    EXPECT_EQ(answer.body, "") << r.body;
  }
  // The encoded slash keeps "..%2Fx" a single path segment, so curl does not fold the dots away
  // before sending.
  EXPECT_EQ(ask("/api/v1/genome/..%2Fx/info").status, 404);

  const std::string arm = dir_.file("arm.bin");
  const std::string riscv = dir_.file("riscv.bin");
  std::ofstream(arm) << "an arm vantle";
  std::ofstream(riscv) << "a riscv vantle";
  // The two genomes share x86_64: "one" has x86_64 and aarch64, "two" has x86_64 and riscv64. That
  // makes four binaries but three architectures, and compose is expected to count 3.
  ASSERT_EQ(ask("/api/v1/genome/build", build_body("one", binary_entry("x86_64", binary) + "," +
                                                              binary_entry("aarch64", arm)))
                .status,
            200);
  ASSERT_EQ(ask("/api/v1/genome/build", build_body("two", binary_entry("x86_64", arm) + "," +
                                                              binary_entry("riscv64", riscv)))
                .status,
            200);
  const Answer composed =
      ask("/api/v1/genome/compose", R"({"name":"tower","nucleus_type":"Tower","genomes":)"
                                    R"(["one-0.1.0","two-0.1.0"]})");
  EXPECT_EQ(
      composed.body,
      R"({"success":true,"genome_id":"tower-composed","embedded_count":3,"message":"Composed 3 binaries from 2 genomes"})");
  EXPECT_EQ(ask("/api/v1/genome/tower-composed/verify").body, valid);

  const Answer self = ask("/api/v1/genome/self-replicate", "");
  EXPECT_EQ(self.status, 200);
  // The size is taken from the same executable that was spawned, so the reply can be compared as
  // exact text.
  const std::string size = std::to_string(fs::file_size(built_executable("halvex").value()));
  EXPECT_EQ(self.body, R"({"success":true,"genome_id":"halvex-self","size":)" + size +
                           R"(,"message":"Self-replicated halvex: )" + size + R"( bytes"})");
  EXPECT_EQ(ask("/api/v1/genome/halvex-self/verify").body, valid);
}

// A client that follows the download descriptor gets the stored genome file byte for byte, over
// HTTP/1.1 (curl) and HTTP/2 (nghttp); an id the store does not hold, or one that would leave the
// store, is a bare 404.
TEST_F(GenomeApiE2e, TheDownloadDescriptorsUrlServesTheStoredFile) {
  const std::string binary = dir_.file("vantle.bin");
  {
    std::ofstream out(binary, std::ios::binary);
    for (int i = 0; i < 5000; ++i) out << "line " << i << " of a vantle\n";
  }
  ChildProcess halvex = start(false);
  ASSERT_EQ(ask("/api/v1/genome/build", build_body("demo", binary_entry("x86_64", binary))).status,
            200);
  fs::path stored;
  for (const auto& entry : fs::recursive_directory_iterator(dir_.path() / "data")) {
    if (entry.path().filename() == "demo-0.1.0.genome") stored = entry.path();
  }
  ASSERT_FALSE(stored.empty());
  // Read straight from the store, so both transfers are measured against the file itself and not
  // against another reply.
  const std::string expected = whole_file(stored);

  const Answer descriptor = ask("/api/v1/genome/demo-0.1.0/download");
  ASSERT_EQ(descriptor.status, 200);
  EXPECT_EQ(descriptor.body, R"({"url":"/api/v1/genome/demo-0.1.0/data","size":)" +
                                 std::to_string(expected.size()) + "}");
  const std::string url =
      "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/genome/demo-0.1.0/data";

  const std::string body = dir_.file("fetched.genome");
  // The headers go to standard output and -w adds the status after them, which is why the text
  // must end in 200. The header searches are case-sensitive and want lower-case names.
  const CompletedRun http1 =
      ChildProcess::run_to_completion({"/usr/bin/curl", "-sS", "--max-time", "60", "-D", "-", "-o",
                                       body, "-w", "%{http_code}", url},
                                      {}, 90s)
          .value();
  ASSERT_TRUE(http1.status.success()) << http1.err;
  EXPECT_TRUE(http1.out.ends_with("200")) << http1.out;
  EXPECT_NE(http1.out.find("content-type: application/octet-stream\r\n"), std::string::npos)
      << http1.out;
  EXPECT_NE(http1.out.find("content-length: " + std::to_string(expected.size()) + "\r\n"),
            std::string::npos)
      << http1.out;
  // Comparing inside EXPECT_TRUE keeps a failure from printing both whole files.
  EXPECT_TRUE(whole_file(body) == expected) << "HTTP/1.1 body differs from " << stored;

  // A missing tool fails the test but does not end it, so the 404 checks below still run.
  if (::access("/usr/bin/nghttp", X_OK) != 0) {
    ADD_FAILURE() << "/usr/bin/nghttp is missing: install the Debian package nghttp2-client";
  } else {
    // For an http URL nghttp speaks HTTP/2 from the first byte, without an upgrade, and prints the
    // body on standard output.
    const CompletedRun http2 =
        ChildProcess::run_to_completion({"/usr/bin/nghttp", url}, {}, 90s).value();
    ASSERT_TRUE(http2.status.success()) << http2.err;
    EXPECT_TRUE(http2.out == expected) << "HTTP/2 body differs from " << stored << ": "
                                       << http2.out.size() << " bytes against " << expected.size();
  }

  // The first id is well formed but was not built; the others decode to "../data/x" and "..".
  for (const char* id : {"nothing-0.1.0", "..%2Fdata%2Fx", "%2E%2E"}) {
    const Answer refused = ask(std::string("/api/v1/genome/") + id + "/data");
    EXPECT_EQ(refused.status, 404) << id;
    EXPECT_EQ(refused.body, "") << id;
  }
}

TEST_F(GenomeApiE2e, WithTheGateOnNothingIsBuiltWithoutAToken) {
  const std::string binary = dir_.file("vantle.bin");
  std::ofstream(binary) << "bytes";
  ChildProcess halvex = start(true);
  const Answer refused =
      ask("/api/v1/genome/build", build_body("demo", binary_entry("x86_64", binary)));
  EXPECT_EQ(refused.status, 403);
  // The walk starts at the test's own directory, which exists. The data directory may not have
  // been created after a refused build, and iterating over a missing directory throws.
  for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
    EXPECT_NE(entry.path().extension(), ".genome") << entry.path();
  }
}

}  // namespace
}  // namespace halvex::test_support::genome_api_e2e
