// The HTTP API as its users meet it, with the real executable: `halvex api` on TCP (curl over
// HTTP/1.1, nghttp and h2load over HTTP/2) and on its Unix socket (the signal bytes, then raw
// JSON-RPC, HTTP/1.1 or HTTP/2), a raw capability call that reaches a vantle through the embedded
// Neural API, the WebSocket session from a Python client, the event stream and the WebSocket from
// a headless browser, the API beside `halvex neural-api`, and a TCP-only start on a taken port.

#include "base/json/read.hpp"
#include "e2e/api_socket_client.hpp"
#include "e2e/curl_reply.hpp"
#include "e2e/run_halvex.hpp"
#include "support/build_paths.hpp"
#include "support/child_process.hpp"
#include "support/request_id_forms.hpp"
#include "support/standin_process.hpp"
#include "support/temp_dir.hpp"
#include "support/unix_socket.hpp"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_to.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace halvex::test_support::api_e2e {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace std::chrono_literals;
using api_socket::Connection;
using api_socket::kSignal;

constexpr const char* kFamily = "apie2e";

// A program the test drives from outside; CI installs them all through scripts/setup.
std::string tool(const char* path, const char* package) {
  if (::access(path, X_OK) != 0) {
    throw std::runtime_error(std::string(path) + " is missing: install the Debian package " +
                             package + " (scripts/setup does)");
  }
  return path;
}

std::size_t occurrences(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const auto end = std::min(text.find('\n'), text.size());
    lines.emplace_back(text.substr(0, end));
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return lines;
}

std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i] == '+' ? ' ' : text[i]);
    }
  }
  return out;
}

// The decoded value of `name` in a query text "a=1&b=2".
std::optional<std::string> query_value(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const auto end = std::min(query.find('&'), query.size());
    const std::string_view pair = query.substr(0, end);
    query.remove_prefix(std::min(end + 1, query.size()));
    const auto equals = pair.find('=');
    if (equals != std::string_view::npos && pair.substr(0, equals) == name) {
      return percent_decoded(pair.substr(equals + 1));
    }
  }
  return std::nullopt;
}

// A tiny web server on 127.0.0.1 for the browser: "/" is the test's page, "/result?..." is how
// the page reports back (its query is kept), anything else is 404. One connection at a time.
class PageServer {
 public:
  explicit PageServer(std::string page) : page_(std::move(page)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~PageServer() {
    stop_ = true;
    thread_.join();
  }
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  std::uint16_t port() const { return listener_.port(); }

  // The query of the page's first report, or none when none came within `limit`.
  std::optional<std::string> result(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    reported_.wait_for(lock, limit, [this] { return result_.has_value(); });
    return result_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd waiting{listener_.fd(), POLLIN, 0};
      if (::poll(&waiting, 1, 100) <= 0) continue;
      const int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      answer(fd);
      ::close(fd);
    }
  }

  void answer(int fd) {
    std::string request;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (request.find("\r\n\r\n") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      pollfd waiting{fd, POLLIN, 0};
      if (::poll(&waiting, 1, 100) <= 0) continue;
      char buffer[4096];
      const ssize_t count = ::recv(fd, buffer, sizeof(buffer), 0);
      if (count <= 0) return;
      request.append(buffer, static_cast<std::size_t>(count));
    }
    // "GET /path HTTP/1.1"
    const auto first_space = request.find(' ');
    const auto second_space = request.find(' ', first_space + 1);
    if (first_space == std::string::npos || second_space == std::string::npos) return;
    const std::string target = request.substr(first_space + 1, second_space - first_space - 1);
    std::string status = "404 Not Found";
    std::string body;
    std::string type = "text/plain";
    if (target == "/") {
      status = "200 OK";
      body = page_;
      type = "text/html; charset=utf-8";
    } else if (target.starts_with("/result?")) {
      status = "200 OK";
      const std::lock_guard lock(mutex_);
      if (!result_) result_ = target.substr(8);
      reported_.notify_all();
    }
    const std::string response = "HTTP/1.1 " + status + "\r\nContent-Type: " + type +
                                 "\r\nContent-Length: " + std::to_string(body.size()) +
                                 "\r\nConnection: close\r\n\r\n" + body;
    (void)::send(fd, response.data(), response.size(), MSG_NOSIGNAL);
  }

  std::string page_;
  HeldPort listener_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable reported_;
  std::optional<std::string> result_;
  std::thread thread_;
};

// The greeting every WebSocket session starts with.
constexpr std::string_view kGreeting =
    R"json({"jsonrpc":"2.0","method":"connection.established","params":{"message":"Connected to halvex Graph Event Stream (JSON-RPC 2.0)","supported_methods":["events.subscribe","events.unsubscribe","events.list_subscriptions"],"version":"4.57.0"}})json";

// halvex with this test's private directories as its socket, runtime and data places, the gate
// switched off, and none of the caller's variables that could point it elsewhere.
class ApiE2e : public ::testing::Test {
 protected:
  ApiE2e() { fs::create_directories(socket_dir_); }

  std::string path_of(std::string_view name) const { return dir_.file(name); }
  std::string socket_of(std::string_view name) const { return (socket_dir_ / name).string(); }
  std::string api_socket() const { return path_of("api.sock"); }

  EnvChanges env() const {
    return private_halvex_env(
        dir_.path(), socket_dir_, kFamily,
        {{"HALVEX_DARK_FOREST", "0"}, {"HALVEX_API_SOCKET_PATH", api_socket()}});
  }

  ChildProcess start(std::vector<std::string> args, EnvChanges extra = {}) {
    args.insert(args.begin(), built_executable("halvex").value().string());
    SpawnOptions options;
    options.capture_stdout = true;
    options.env = env();
    options.env.insert(options.env.end(), extra.begin(), extra.end());
    return ChildProcess::spawn(std::move(args), std::move(options)).value();
  }

  // `halvex api --port port`, once its TCP listener and its own Unix socket are both up.
  ChildProcess start_api(std::uint16_t port) {
    ChildProcess halvex = start({"api", "--port", std::to_string(port)});
    expect_log(halvex, "API TCP listener bound: 127.0.0.1:" + std::to_string(port));
    expect_log(halvex, "(" + api_socket() + ")");
    return halvex;
  }

  // Waits (bounded) for a log line holding `text`, read now or earlier; fails the test with the
  // whole log read so far when it never comes.
  bool expect_log(ChildProcess& halvex, std::string_view text, std::chrono::seconds limit = 60s) {
    if (log_.find(text) != std::string::npos) return true;
    const bool found = read_stdout_until(halvex, text, log_, limit);
    EXPECT_TRUE(found) << "no log line with \"" << text << "\" in:\n" << log_;
    return found;
  }

  // Runs a program of the test's tools to its end.
  CompletedRun run_tool(std::vector<std::string> argv, EnvChanges env = {}) {
    SpawnOptions options;
    options.env = std::move(env);
    return ChildProcess::run_to_completion(std::move(argv), std::move(options), 90s).value();
  }

  TempDir dir_;
  // Where vantles and the Neural API are looked for. Apart from the API's own socket, so that the
  // Neural API's discovery sweeps never knock on it: every unsignalled connection it logs is then
  // a test's own.
  fs::path socket_dir_ = dir_.path() / "run";
  std::string log_;
};

TEST_F(ApiE2e, TcpAnswersHealthOverHttp1AndHttp2AndRefusesAnOversizedBody) {
  const std::string curl = tool("/usr/bin/curl", "curl");
  const std::string nghttp = tool("/usr/bin/nghttp", "nghttp2-client");
  const std::string h2load = tool("/usr/bin/h2load", "nghttp2-client");
  const std::uint16_t port = free_port();
  ChildProcess halvex = start_api(port);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  const CompletedRun health = run_tool({curl, "-sS", "-i", "--max-time", "30", "-H",
                                        "Origin: http://page.test", base + "/api/v1/health"});
  ASSERT_TRUE(health.status.success()) << health.err;
  const Reply reply = parse_reply(health.out);
  EXPECT_EQ(reply.status, 200) << health.out;
  const bj::value body = bj::parse(reply.body);
  std::vector<std::string> keys;
  for (const auto& member : body.as_object()) keys.emplace_back(member.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"status", "version", "mode", "uptime_seconds", "timestamp"}))
      << reply.body;
  EXPECT_EQ(body.at("status"), "healthy");
  EXPECT_EQ(body.at("version"), "4.57.0");
  EXPECT_EQ(body.at("mode"), "live");
  EXPECT_TRUE(body.at("uptime_seconds").is_int64() || body.at("uptime_seconds").is_uint64())
      << reply.body;
  EXPECT_TRUE(bj::value_to<std::string>(body.at("timestamp")).ends_with("+00:00")) << reply.body;
  const std::map<std::string, std::string> headers = {
      {"strict-transport-security", "max-age=31536000; includeSubDomains; preload"},
      {"x-content-type-options", "nosniff"},
      {"x-frame-options", "DENY"},
      {"content-security-policy", "default-src 'none'; frame-ancestors 'none'"},
      {"referrer-policy", "no-referrer"},
      {"cache-control", "no-store, no-cache, must-revalidate"},
      // The gate is off: any page may read the answers.
      {"access-control-allow-origin", "*"}};
  for (const auto& [name, value] : headers) {
    const auto found = reply.headers.find(name);
    ASSERT_NE(found, reply.headers.end()) << name << " missing in:\n" << health.out;
    EXPECT_EQ(found->second, value) << name;
  }

  // HTTP/2 without upgrade, as these clients speak it on a plain port.
  const CompletedRun h2 = run_tool({nghttp, "-v", base + "/api/v1/health"});
  EXPECT_TRUE(h2.status.success()) << h2.out << h2.err;
  EXPECT_NE(h2.out.find(":status: 200"), std::string::npos) << h2.out;
  EXPECT_NE(h2.out.find(R"({"status":"healthy","version":"4.57.0","mode":"live")"),
            std::string::npos)
      << h2.out;
  const CompletedRun load =
      run_tool({h2load, "-n", "1000", "-c", "10", base + "/api/v1/health/live"});
  EXPECT_TRUE(load.status.success()) << load.out << load.err;
  EXPECT_NE(load.out.find("1000 succeeded"), std::string::npos) << load.out;
  EXPECT_NE(load.out.find(" 0 failed"), std::string::npos) << load.out;

  // One byte over the body limit: refused before any route or header layer sees it.
  const std::string big = path_of("big.body");
  std::ofstream(big) << std::string(1048577, 'x');
  const CompletedRun oversized = run_tool({curl, "-sS", "-i", "--max-time", "30", "-H",
                                           "Expect:", "-H", "Content-Type: application/json",
                                           "--data-binary", "@" + big, base + "/api/v1/health"});
  const Reply refused = parse_reply(oversized.out);
  EXPECT_EQ(refused.status, 413) << oversized.out << oversized.err;
  EXPECT_EQ(refused.body, "length limit exceeded");
  EXPECT_FALSE(refused.headers.contains("x-frame-options")) << oversized.out;
}

TEST_F(ApiE2e, UnixSocketWantsTheSignalThenServesRawJsonRpcHttp1AndHttp2) {
  const std::string curl = tool("/usr/bin/curl", "curl");
  ChildProcess halvex = start_api(free_port());

  {
    auto raw = Connection::open(api_socket());
    ASSERT_TRUE(raw.has_value());
    ASSERT_TRUE(
        raw->send(std::string(kSignal) + R"({"jsonrpc":"2.0","method":"health","id":7})" + "\n"));
    const std::string line = raw->read_until(
        [](std::string_view got) { return got.find('\n') != std::string_view::npos; }, 30s);
    EXPECT_EQ(
        line,
        R"({"id":7,"jsonrpc":"2.0","result":{"status":"alive","vantle":"halvex","version":"4.57.0"}})"
        "\n");
  }
  {
    // Another tier byte, and two requests in one write: both are answered, in order.
    auto http1 = Connection::open(api_socket());
    ASSERT_TRUE(http1.has_value());
    ASSERT_TRUE(http1->send(std::string("\xED\x07", 2) +
                            "GET /api/v1/health/live HTTP/1.1\r\nHost: x\r\n\r\n"
                            "GET /api/v1/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    const std::string both = http1->read_to_end(30s);
    EXPECT_TRUE(http1->closed_by_peer()) << both;
    EXPECT_EQ(occurrences(both, "HTTP/1.1 200 OK\r\n"), 2u) << both;
    const auto alive = both.find(R"("status":"alive")");
    const auto healthy = both.find(R"("status":"healthy")");
    EXPECT_NE(alive, std::string::npos) << both;
    EXPECT_NE(healthy, std::string::npos) << both;
    EXPECT_LT(alive, healthy) << both;
  }
  {
    auto http2 = Connection::open(api_socket());
    ASSERT_TRUE(http2.has_value());
    const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    const std::string empty_settings("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);
    ASSERT_TRUE(http2->send(std::string(kSignal) + preface + empty_settings));
    const std::string frame =
        http2->read_until([](std::string_view got) { return got.size() >= 9; }, 30s);
    ASSERT_GE(frame.size(), 9u) << "no frame from the server";
    EXPECT_EQ(static_cast<unsigned char>(frame[3]), 0x04) << "the first frame is not SETTINGS";
    EXPECT_EQ(frame.substr(5, 4), std::string(4, '\0')) << "SETTINGS belongs to stream 0";
  }

  // A client that starts with its request line gets nothing at all.
  const CompletedRun legacy = run_tool(
      {curl, "-sS", "--max-time", "30", "--unix-socket", api_socket(), "http://x/api/v1/health"});
  EXPECT_TRUE(legacy.status.code == 52 || legacy.status.code == 56)
      << "curl exit " << legacy.status.code << ": " << legacy.err;
  EXPECT_EQ(legacy.out, "");
  expect_log(halvex,
             "REJECTED: legacy connection (no kavrel signal) — unsignalled connections dropped "
             "per Wave 113 policy");
}

// Raw JSON-RPC on the API socket gives every id back as its request wrote it, for a method the
// bridge answers itself and for one it forwards to the Neural API: numbers no double writes back
// the same way and a repeated "id" (the last is kept) included; every reply is JSON.
TEST_F(ApiE2e, RawJsonRpcGivesTheIdBackAsWritten) {
  ChildProcess halvex = start_api(free_port());
  auto raw = Connection::open(api_socket());
  ASSERT_TRUE(raw.has_value());
  ASSERT_TRUE(raw->send(std::string(kSignal)));
  for (const char* method : {"health", "topology.vantles"}) {
    for (const auto& form : kRequestIdForms) {
      const std::string members(form.members);
      const std::string id(form.echoed);
      SCOPED_TRACE(std::string(method) + " " + members);
      ASSERT_TRUE(raw->send(std::string(R"({"jsonrpc":"2.0","method":")") + method + "\"," +
                            members + "}\n"));
      const std::string line = raw->read_until(
          [](std::string_view got) { return got.find('\n') != std::string_view::npos; }, 30s);
      EXPECT_NE(line.find(R"("id":)" + id + R"(,"jsonrpc":"2.0")"), std::string::npos) << line;
      EXPECT_TRUE(json::read(line)) << line;
    }
  }
}

TEST_F(ApiE2e, RawCapabilityCallReachesAVantleThroughTheEmbeddedNeuralApi) {
  // The embedded Neural API sits beside the API's socket, and the forward looks for it in the
  // socket directory: here they are one.
  socket_dir_ = dir_.path();
  const auto socket_of_family = [&](const char* vantle) {
    return socket_of(std::string(vantle) + "-" + kFamily + ".sock");
  };
  auto ferrox = start_standin(
      "ferrox", socket_of_family("ferrox"),
      bj::parse(R"({"methods": {"crypto.sign_ed25519": {"result": {"signature": "c2ln"}}}})"), {},
      {{"FAMILY_ID", kFamily}});
  auto lyrion = start_standin("lyrion", socket_of_family("lyrion"), std::nullopt, {},
                              {{"FAMILY_ID", kFamily}});
  // A configured family makes the forward speak zrqn, which the embedded Neural API takes too.
  ChildProcess halvex = start({"api"});
  expect_log(halvex, "Neural API server accepting UDS connections");
  expect_log(halvex, "(" + api_socket() + ")");

  auto raw = Connection::open(api_socket());
  ASSERT_TRUE(raw.has_value());
  ASSERT_TRUE(raw->send(
      std::string(kSignal) +
      R"({"jsonrpc":"2.0","method":"capability.call","params":{"capability":"crypto","operation":"sign","args":{"data":"aGk="}},"id":1})" +
      "\n"));
  const std::string line = raw->read_until(
      [](std::string_view got) { return got.find('\n') != std::string_view::npos; }, 60s);
  ASSERT_FALSE(line.empty()) << "no reply";
  const bj::value reply = bj::parse(line);
  EXPECT_EQ(reply.at("id"), 1) << line;
  ASSERT_TRUE(reply.as_object().contains("result")) << line;
  EXPECT_EQ(reply.at("result").at("signature"), "c2ln") << line;
}

// With a family configured, the Neural API that `api` embeds beside its socket still answers a
// client that speaks plain JSON-RPC, as its configuration lines say.
TEST_F(ApiE2e, EmbeddedNeuralApiAnswersPlainJsonRpcInAConfiguredFamily) {
  ChildProcess halvex = start({"api"});
  expect_log(halvex, "  ZRQN: optional (unauthenticated JSON-RPC accepted)");
  const std::string neural_api = path_of(std::string("neural-api-") + kFamily + ".sock");
  ASSERT_TRUE(wait_for_unix_socket(neural_api, deadline_in(60s), &halvex)) << log_;
  auto plain = LineClient::connect_unix(neural_api);
  ASSERT_TRUE(plain.has_value()) << plain.error().message;
  const auto health = plain->call("health", bj::object(), 30s);
  ASSERT_TRUE(health.has_value()) << health.error().message;
  EXPECT_TRUE(health->as_object().contains("result")) << bj::serialize(*health);
}

TEST_F(ApiE2e, WebSocketGreetsAndNumbersSubscriptions) {
  const std::string python = tool("/usr/bin/python3", "python3");
  const std::uint16_t port = free_port();
  ChildProcess halvex = start_api(port);
  const std::string script = path_of("ws_client.py");
  std::ofstream(script) << R"py(import asyncio, sys
try:
    import websockets
except ImportError:
    sys.exit("python3-websockets is missing: install the Debian package (scripts/setup does)")

async def main():
    async with websockets.connect(sys.argv[1], open_timeout=30) as socket:
        print(await asyncio.wait_for(socket.recv(), 30))
        for number in (1, 2):
            await socket.send('{"jsonrpc":"2.0","method":"events.subscribe","params":{},"id":%d}' % number)
            print(await asyncio.wait_for(socket.recv(), 30))

asyncio.run(main())
)py";
  const CompletedRun client =
      run_tool({python, script, "ws://127.0.0.1:" + std::to_string(port) + "/api/v1/events/ws"},
               {{"PYTHONPATH", std::nullopt}, {"PYTHONHOME", std::nullopt}});
  ASSERT_TRUE(client.status.success()) << client.out << client.err;
  const std::vector<std::string> messages = lines_of(client.out);
  ASSERT_EQ(messages.size(), 3u) << client.out;
  EXPECT_EQ(messages[0], kGreeting);
  EXPECT_EQ(messages[1],
            R"({"jsonrpc":"2.0","result":{"subscription_id":"sub_1","success":true},"id":1})");
  EXPECT_EQ(messages[2],
            R"({"jsonrpc":"2.0","result":{"subscription_id":"sub_2","success":true},"id":2})");
}

TEST_F(ApiE2e, BrowserReceivesTheEventStreamAndTheWebSocketGreeting) {
  const std::string chromium = tool("/usr/bin/chromium", "chromium");
  const std::uint16_t port = free_port();
  ChildProcess halvex = start_api(port);
  const std::string api = "127.0.0.1:" + std::to_string(port);
  // The page reports the first event's data and the first WebSocket message, or "error".
  PageServer pages(R"js(<!doctype html><title>api</title><script>
const got = {};
function report(what, text) {
  if (what in got) return;
  got[what] = text;
  if ("sse" in got && "ws" in got) {
    fetch("/result?sse=" + encodeURIComponent(got.sse) + "&ws=" + encodeURIComponent(got.ws));
  }
}
const source = new EventSource("http://)js" +
                   api + R"js(/api/v1/events/stream");
source.onmessage = e => { report("sse", e.data); source.close(); };
source.onerror = () => { report("sse", "error"); source.close(); };
const socket = new WebSocket("ws://)js" +
                   api + R"js(/api/v1/events/ws");
socket.onmessage = e => { report("ws", e.data); socket.close(); };
socket.onerror = () => report("ws", "error");
</script>)js");

  fs::create_directories(dir_.path() / "browser");
  const std::string browser_log = path_of("browser.log");
  SpawnOptions options;
  options.env = {{"HOME", dir_.path().string()},
                 {"XDG_CONFIG_HOME", path_of("browser")},
                 {"XDG_CACHE_HOME", path_of("browser")},
                 {"BROWSER_LOG", browser_log}};
  // Its chatter goes to a file of its own, shown when the test fails.
  ChildProcess browser =
      ChildProcess::spawn(
          {"/bin/sh", "-c", "exec \"$@\" >\"$BROWSER_LOG\" 2>&1", "sh", chromium, "--headless",
           "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
           "--disable-background-networking", "--disable-component-update", "--disable-sync",
           "--disable-dev-shm-usage", "--user-data-dir=" + path_of("browser"),
           "http://127.0.0.1:" + std::to_string(pages.port()) + "/"},
          std::move(options))
          .value();
  const std::optional<std::string> result = pages.result(60s);
  browser.send_signal(SIGTERM);
  (void)browser.wait_for_exit(20s);
  const auto browser_output = [&] {
    std::ifstream in(browser_log);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  ASSERT_TRUE(result.has_value()) << "the page never reported; browser output:\n"
                                  << browser_output();

  const std::string sse = query_value(*result, "sse").value_or("");
  const bj::value event = bj::parse(sse == "error" ? "null" : sse);
  ASSERT_TRUE(event.is_object()) << "first event: " << sse;
  EXPECT_EQ(event.at("type"), "heartbeat") << sse;
  EXPECT_EQ(query_value(*result, "ws").value_or(""), kGreeting);
}

// `halvex neural-api` of the test's family, given by its flag, as users start it.
TEST_F(ApiE2e, NeuralApiServesTheApiBesideItsSocket) {
  ChildProcess halvex =
      start({"neural-api", "--family-id", kFamily, "--graphs-dir", path_of("graphs")},
            {{"FAMILY_ID", std::nullopt}});
  const std::string beside = socket_of(std::string("halvex-api-") + kFamily + ".sock");
  const std::string answer = api_socket::get_over_api_socket(beside, "/api/v1/health/live", 60s);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer << "\n" << log_;
  EXPECT_NE(answer.find(R"("status":"alive")"), std::string::npos) << answer;
}

// A second server started at the sockets of a running one fails on the socket in use and leaves
// every socket of the running server (its Neural API, its binary-RPC sidecar, its HTTP API) in
// place and answering.
TEST_F(ApiE2e, ASecondServerLeavesTheRunningServersSocketsAnswering) {
  const std::string neural_api = socket_of(std::string("neural-api-") + kFamily + ".sock");
  const std::string tarpc = socket_of(std::string("neural-api-") + kFamily + ".tarpc.sock");
  const std::string http = socket_of(std::string("halvex-api-") + kFamily + ".sock");
  const std::vector<std::string> neural_api_mode = {"neural-api", "--family-id", kFamily,
                                                    "--graphs-dir", path_of("graphs")};
  const std::vector<std::vector<std::string>> second_servers = {neural_api_mode,
                                                                {"api", "--socket", http}};
  for (const auto& args : second_servers) {
    SCOPED_TRACE(args.front());
    ChildProcess first = start(neural_api_mode, {{"FAMILY_ID", std::nullopt}});
    for (const std::string& socket : {neural_api, tarpc, http}) {
      ASSERT_TRUE(wait_for_unix_socket(socket, deadline_in(60s), &first)) << socket;
    }

    const CompletedRun second = run_halvex(args, env());
    EXPECT_EQ(second.status.code, 1) << second.out << second.err;
    EXPECT_NE((second.out + second.err).find(" is in use by a running server"), std::string::npos)
        << second.out << second.err;

    auto client = LineClient::connect_unix(neural_api);
    ASSERT_TRUE(client.has_value()) << "the Neural API socket is gone";
    const auto health = client->call("health", bj::object(), 30s);
    ASSERT_TRUE(health.has_value()) << health.error().message;
    EXPECT_TRUE(health->as_object().contains("result")) << bj::serialize(*health);
    EXPECT_TRUE(Connection::open(tarpc).has_value()) << "the binary-RPC socket is gone";
    const std::string live = api_socket::get_over_api_socket(http, "/api/v1/health/live", 30s);
    EXPECT_TRUE(live.starts_with("HTTP/1.1 200 OK\r\n")) << live;

    first.send_signal(SIGTERM);
    ASSERT_TRUE(first.wait_for_exit(30s).has_value()) << "halvex did not stop on SIGTERM";
  }
}

// A socket in a directory that does not exist cannot be bound, and no server of the mode makes
// that directory: the start fails.
TEST_F(ApiE2e, ApiSocketInAMissingDirectoryIsAFailedStart) {
  const fs::path missing = dir_.path() / "missing";
  const CompletedRun run = run_halvex({"api", "--socket", (missing / "api.sock").string()}, env());
  EXPECT_EQ(run.status.code, 1) << run.out << run.err;
  EXPECT_TRUE(run.err.starts_with("Error: Failed to bind transport listener\n")) << run.err;
  EXPECT_FALSE(fs::exists(fs::symlink_status(missing))) << run.out;
}

TEST_F(ApiE2e, NeuralApiGoesOnWithoutTheApiWhenItsStateCannotBeMade) {
  // The data directory is a regular file: the genome store cannot be made under it.
  const std::string not_a_directory = path_of("data-file");
  std::ofstream(not_a_directory) << "not a directory";
  ChildProcess halvex =
      start({"neural-api", "--family-id", kFamily, "--graphs-dir", path_of("graphs")},
            {{"FAMILY_ID", std::nullopt}, {"XDG_DATA_HOME", not_a_directory}});
  const std::string neural_api = socket_of(std::string("neural-api-") + kFamily + ".sock");
  ASSERT_TRUE(wait_for_unix_socket(neural_api, deadline_in(60s), &halvex)) << log_;
  auto client = LineClient::connect_unix(neural_api);
  ASSERT_TRUE(client.has_value());
  const auto health = client->call("health", bj::object(), 30s);
  ASSERT_TRUE(health.has_value()) << health.error().message;
  EXPECT_TRUE(health->as_object().contains("result")) << bj::serialize(*health);

  halvex.send_signal(SIGTERM);
  ASSERT_TRUE(halvex.wait_for_exit(30s).has_value()) << "halvex did not stop on SIGTERM";
  while (auto line = halvex.read_stdout_line(1s)) log_ += *line + "\n";
  EXPECT_EQ(occurrences(log_, "WARN HTTP API server skipped (config error): "), 1u) << log_;
  EXPECT_FALSE(
      fs::exists(fs::symlink_status(socket_of(std::string("halvex-api-") + kFamily + ".sock"))));
}

// Serving TCP alone, the mode ends with its TCP server, and with its error: a port that cannot be
// bound is a failed start, not a quiet exit.
TEST_F(ApiE2e, TcpOnlyStartEndsWhenItsPortIsTaken) {
  HeldPort taken;
  const std::string port = std::to_string(taken.port());
  EnvChanges env = this->env();
  env.emplace_back("VANTLE_BIND_MODE", "tcp_only");
  const CompletedRun run = run_halvex({"api", "--port", port}, env);
  EXPECT_EQ(run.status.code, 1) << run.out << run.err;
  EXPECT_NE(run.out.find("ERROR API TCP server error: Failed to bind TCP on 127.0.0.1:" + port),
            std::string::npos)
      << run.out << run.err;
  EXPECT_NE((run.out + run.err).find("Error: Failed to bind TCP on 127.0.0.1:" + port),
            std::string::npos)
      << run.out << run.err;
  EXPECT_FALSE(fs::exists(fs::symlink_status(api_socket())));
}

}  // namespace
}  // namespace halvex::test_support::api_e2e
