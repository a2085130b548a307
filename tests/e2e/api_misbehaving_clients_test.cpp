// Clients that misuse the HTTP API, against the real executable: silent ones and ones that stall
// half-way through a request line or a body (HTTP/1.1, HTTP/2 and raw JSON-RPC), event-stream
// and WebSocket subscribers that never read, 10,000 idle connections, bodies over 1 MiB and a
// flood of distinct tokens at the gate. Meanwhile a well-behaved client is served every time it
// asks; the server closes the stalled clients by itself; and once all of them are gone it holds
// no more descriptors than before they came.

#include "e2e/api_load_harness.hpp"
#include "support/standin_process.hpp"

#include <boost/json/value_to.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace halvex::test_support::api_load {
namespace {

using api_socket::Connection;
using api_socket::h2_frame;
using api_socket::kSignal;
using api_socket::kWsUpgrade;
using api_socket::ws_text_frame;

// One HTTP/1.1 exchange on a fresh connection that asks to be closed afterwards: the whole answer.
std::string http1_exchange(std::optional<Connection>& peer, std::string_view prefix,
                           std::string_view request) {
  if (!peer) return {};
  if (!peer->send(std::string(prefix) + std::string(request))) return {};
  return peer->read_until([](std::string_view) { return false; }, kLoadPatience);
}

std::string get_closing(std::string_view target, std::string_view extra_headers = {}) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n" + std::string(extra_headers) +
         "Connection: close\r\n\r\n";
}

// What is wrong with the service a well-behaved client gets, on every front door: raw JSON-RPC
// and HTTP/1.1 on the API socket, HTTP/1.1 on TCP. Empty when all is well.
std::string well_behaved_fault(const LoadedApi& api) {
  if (std::string fault = raw_health_fault(api.api_socket()); !fault.empty()) {
    return "raw health on the socket: " + fault;
  }
  auto over_socket = Connection::open(api.api_socket());
  const std::string socket_answer =
      http1_exchange(over_socket, kSignal, get_closing("/api/v1/health/live"));
  if (!socket_answer.starts_with("HTTP/1.1 200 OK\r\n") ||
      socket_answer.find(R"("status":"alive")") == std::string::npos) {
    return "HTTP on the socket: " + socket_answer;
  }
  auto over_tcp = Connection::open_tcp(api.port());
  const std::string tcp_answer = http1_exchange(over_tcp, {}, get_closing("/api/v1/health"));
  if (!tcp_answer.starts_with("HTTP/1.1 200 OK\r\n") ||
      tcp_answer.find(R"("status":"healthy")") == std::string::npos) {
    return "HTTP on TCP: " + tcp_answer;
  }
  return {};
}

// A well-behaved client asking again and again on a thread of its own while the misbehaving
// clients come and go; every time it asks it must be served.
class WellBehavedClient {
 public:
  explicit WellBehavedClient(const LoadedApi& api, std::function<std::string()> ask = {})
      : api_(api), ask_(std::move(ask)) {
    if (!ask_) ask_ = [this] { return well_behaved_fault(api_); };
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        std::string fault = ask_();
        if (fault.empty()) {
          ++served_;
        } else {
          std::lock_guard lock(mutex_);
          if (faults_.size() < 10) faults_.push_back(std::move(fault));
        }
        std::this_thread::sleep_for(100ms);
      }
    });
  }
  ~WellBehavedClient() { stop(); }

  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  long served() const { return served_.load(); }
  // Waits (bounded) until the client has been served `more` further times; false if it was not.
  bool served_again(long more = 2) const {
    const long target = served() + more;
    return load_eventually([&] { return served() >= target; }, 2 * kLoadPatience);
  }
  std::vector<std::string> faults() const {
    std::lock_guard lock(mutex_);
    return faults_;
  }

 private:
  const LoadedApi& api_;
  std::function<std::string()> ask_;
  std::atomic<bool> stop_{false};
  std::atomic<long> served_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> faults_;
  std::thread thread_;
};

// A header field as a literal without indexing whose name is static-table entry `index`.
std::string hpack_literal(std::uint8_t index, std::string_view value) {
  std::string field;
  if (index < 15) {
    field.push_back(static_cast<char>(index));
  } else {
    field.push_back(static_cast<char>(0x0F));
    field.push_back(static_cast<char>(index - 15));
  }
  field.push_back(static_cast<char>(value.size()));  // short values, no Huffman coding
  field.append(value);
  return field;
}

// The preface, empty SETTINGS, and the HEADERS of a POST announcing a 100-byte body that never
// comes: a request stalled half-way.
std::string h2_request_without_its_body() {
  std::string block;
  block.push_back(static_cast<char>(0x83));  // :method POST
  block.push_back(static_cast<char>(0x86));  // :scheme http
  block += hpack_literal(4, "/api/v1/genome/create");
  block += hpack_literal(1, "x");                  // :authority
  block += hpack_literal(28, "100");               // content-length
  block += hpack_literal(31, "application/json");  // content-type
  constexpr std::uint8_t kHeaders = 0x1;
  constexpr std::uint8_t kSettings = 0x4;
  constexpr std::uint8_t kEndHeaders = 0x4;
  return "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + h2_frame(kSettings, 0, 0, {}) +
         h2_frame(kHeaders, kEndHeaders, 1, block);
}

// A client that stalls: where it connects and what it sends before it goes quiet.
struct StallCase {
  const char* name;
  bool over_tcp;
  std::string bytes;
};

std::vector<StallCase> stall_cases() {
  const std::string half_body =
      "POST /api/v1/genome/create HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Content-Length: 100\r\n\r\n{\"name\":";
  return {
      {"silent on the socket", false, ""},
      {"signal only", false, std::string(kSignal)},
      {"half a request line on the socket", false, std::string(kSignal) + "GET /api/v1/hea"},
      {"half a raw JSON-RPC line", false, std::string(kSignal) + R"({"jsonrpc":"2.0","meth)"},
      {"half an HTTP/2 preface on the socket", false, std::string(kSignal) + "PRI * HTTP/2.0\r\n"},
      {"half a body on the socket", false, std::string(kSignal) + half_body},
      {"silent on TCP", true, ""},
      {"half a request line on TCP", true, "GET /api/v1/hea"},
      {"half a body on TCP", true, half_body},
      {"half an HTTP/2 request on TCP", true, h2_request_without_its_body()},
  };
}

TEST(ApiMisbehavingClients, AWellBehavedClientIsServedAndEverythingIsGivenBackAfter) {
  constexpr int kIdleConnections = 10'000;
  constexpr std::size_t kMaxApiConnections = 4096;  // the API listener's bound
  ASSERT_GE(raise_descriptor_limit(kIdleConnections + 2048), rlim_t{kIdleConnections + 1024})
      << "this test needs more open descriptors than the hard limit allows";
  LoadedApi api;
  ASSERT_TRUE(api.ready()) << "halvex did not come up:\n" << api.log();
  ASSERT_EQ(well_behaved_fault(api), "") << api.log();
  const long baseline = api.resting_descriptors();
  WellBehavedClient good(api);
  ASSERT_TRUE(good.served_again()) << "the well-behaved client is not served at all";

  // Stalled clients: the server must let each of them go by itself.
  std::vector<std::pair<const char*, std::optional<Connection>>> stalled;
  for (const StallCase& stall : stall_cases()) {
    auto peer =
        stall.over_tcp ? Connection::open_tcp(api.port()) : Connection::open(api.api_socket());
    ASSERT_TRUE(peer) << stall.name << ": no connection";
    ASSERT_TRUE(peer->send(stall.bytes)) << stall.name;
    stalled.emplace_back(stall.name, std::move(peer));
  }
  EXPECT_TRUE(good.served_again()) << "not served beside stalled clients";

  // Subscribers that never read a byte of what they are sent.
  std::vector<std::optional<Connection>> subscribers;
  for (int i = 0; i < 4; ++i) {
    subscribers.push_back(Connection::open_tcp(api.port(), 4096));
    ASSERT_TRUE(subscribers.back() &&
                subscribers.back()->send("GET /api/v1/events/stream HTTP/1.1\r\nHost: x\r\n\r\n"));
    subscribers.push_back(Connection::open(api.api_socket()));
    ASSERT_TRUE(subscribers.back() &&
                subscribers.back()->send(std::string(kSignal) +
                                         "GET /api/v1/events/stream HTTP/1.1\r\nHost: x\r\n\r\n"));
    subscribers.push_back(Connection::open_tcp(api.port(), 4096));
    ASSERT_TRUE(subscribers.back() &&
                subscribers.back()->send(std::string(kWsUpgrade) +
                                         ws_text_frame(R"({"jsonrpc":"2.0","method":)"
                                                       R"("events.subscribe","id":1})")));
  }
  EXPECT_TRUE(good.served_again()) << "not served beside subscribers that never read";

  // Far more idle connections than the listener takes. The listener keeps accepting; the oldest
  // silent connections make room for the newest, so a client that speaks still gets in.
  std::vector<std::optional<Connection>> idle;
  idle.reserve(kIdleConnections);
  int refused_connects = 0;
  for (int i = 0; i < kIdleConnections; ++i) {
    auto peer = Connection::open(api.api_socket());
    if (peer) {
      idle.push_back(std::move(peer));
    } else {
      ++refused_connects;
    }
  }
  EXPECT_EQ(refused_connects, 0) << "connects that failed while the server was flooded";
  EXPECT_TRUE(good.served_again())
      << "not served beside " << kIdleConnections << " idle connections";
  // Those pushed out are closed; the server holds no more than its bound.
  const std::size_t at_most_open = kMaxApiConnections;
  std::size_t closed = 0;
  EXPECT_TRUE(load_eventually(
      [&] {
        closed = 0;
        for (auto& peer : idle) closed += peer->closed_now() ? 1 : 0;
        return idle.size() - closed <= at_most_open;
      },
      kLoadPatience, 200ms))
      << idle.size() - closed << " idle connections still open";
  // The listener's bound, the other listener's few clients and the server's own descriptors.
  const long bounded = baseline + static_cast<long>(kMaxApiConnections) + 64;
  std::optional<long> held;
  EXPECT_TRUE(load_eventually(
      [&] {
        held = api.descriptors();
        return held && *held <= bounded;
      },
      kLoadPatience, 200ms))
      << "descriptors held: " << held.value_or(-1) << ", bound: " << bounded;

  // Bodies over the limit, announced by their content-length, on every front door.
  const std::string big_head =
      "POST /api/v1/genome/create HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Content-Length: 1048577\r\n\r\n" +
      std::string(64 * 1024, 'x');
  for (const bool over_tcp : {true, false}) {
    auto peer = over_tcp ? Connection::open_tcp(api.port()) : Connection::open(api.api_socket());
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->send((over_tcp ? std::string() : std::string(kSignal)) + big_head));
    const std::string answer = peer->read_until(
        [](std::string_view got) {
          return got.find("length limit exceeded") != std::string_view::npos;
        },
        kLoadPatience);
    const Reply reply = parse_reply(answer);
    EXPECT_EQ(reply.status, 413) << (over_tcp ? "TCP: " : "socket: ") << answer;
    EXPECT_EQ(reply.body, "length limit exceeded") << answer;
  }
  // And over HTTP/2, where the refusal comes before the body and the stream is then reset
  // (NO_ERROR) so that the client stops sending it.
  if (::access("/usr/bin/nghttp", X_OK) == 0) {
    const std::string body_file = api.path_of("big.body");
    std::ofstream(body_file) << std::string(1048577, 'x');
    const CompletedRun h2 =
        ChildProcess::run_to_completion(
            {"/usr/bin/nghttp", "-v", "-d", body_file, "-H", "content-type: application/json",
             api.base_url() + "/api/v1/genome/create"},
            SpawnOptions{}, 90s)
            .value();
    EXPECT_NE(h2.out.find(":status: 413"), std::string::npos) << h2.out << h2.err;
    EXPECT_NE(h2.out.find("length limit exceeded"), std::string::npos) << h2.out << h2.err;
  } else {
    ADD_FAILURE() << "/usr/bin/nghttp is missing: install the Debian package nghttp2-client";
  }
  EXPECT_TRUE(good.served_again()) << "not served after the oversized bodies";

  // The idle clients and the subscribers leave; the stalled ones are let go by the server.
  idle.clear();
  subscribers.clear();
  EXPECT_TRUE(good.served_again()) << "not served once the idle clients left";
  for (auto& [name, peer] : stalled) {
    EXPECT_TRUE(peer->closed_within(2 * kLoadPatience))
        << name << ": the server never closed the connection";
  }
  stalled.clear();
  EXPECT_TRUE(good.served_again()) << "not served at the end";
  good.stop();
  for (const auto& fault : good.faults()) ADD_FAILURE() << "well-behaved client: " << fault;

  api.expect_clean_end(baseline);
}

// 64 hex digits: the family seed the stand-in security vantle seals and opens tokens with.
constexpr const char* kGateFloodSeed =
    "5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed";

// A token of the family, sealed by the stand-in at `socket`.
std::string mint_gate_token(const std::string& socket, std::string_view secret) {
  auto client = LineClient::connect_unix(socket);
  if (!client) throw std::runtime_error("cannot reach " + socket);
  const auto answer =
      client->call("pyrrhen.encrypt", bj::object{{"plaintext", secret}, {"family_id", kLoadFamily}},
                   kLoadPatience);
  if (!answer) throw std::runtime_error(answer.error().message);
  return bj::value_to<std::string>(answer->at("result").at("ciphertext"));
}

// The status of a gated GET on TCP carrying `token`, 0 when no answer came.
int gated_status(const LoadedApi& api, const std::string& token) {
  auto peer = Connection::open_tcp(api.port());
  return parse_reply(http1_exchange(
                         peer, {},
                         get_closing("/api/v1/vantles", "X-Dark-Forest-Token: " + token + "\r\n")))
      .status;
}

TEST(ApiMisbehavingClients, AFloodOfDistinctTokensAtTheGateLeavesNothingBehind) {
  constexpr int kFlooders = 8;
  constexpr int kForgedPerFlooder = 250;
  constexpr int kMembers = 100;
  LoadedApi api(true);
  ASSERT_TRUE(api.ready()) << "halvex did not come up:\n" << api.log();
  // The family's security vantle, found among the family sockets, opens the tokens.
  const std::string security = (api.run_dir() / "ferrox-load.sock").string();
  ChildProcess ferrox =
      start_standin("ferrox", security, std::nullopt, {"--zrqn"},
                    {{"FAMILY_ID", kLoadFamily}, {"FAMILY_SEED", kGateFloodSeed}});
  const std::string member = mint_gate_token(security, "member");
  ASSERT_EQ(gated_status(api, member), 200) << api.log();
  ASSERT_EQ(gated_status(api, "forged"), 403);
  const long baseline = api.resting_descriptors();

  // Served throughout: the exempt health route, answered by the gate itself, and a gated route
  // with an accepted token.
  WellBehavedClient good(api, [&]() -> std::string {
    auto peer = Connection::open_tcp(api.port());
    const Reply health = parse_reply(http1_exchange(peer, {}, get_closing("/api/v1/health")));
    if (health.status != 200) return "health: " + health.raw;
    if (const int status = gated_status(api, member); status != 200) {
      return "gated route with an accepted token: " + std::to_string(status);
    }
    return {};
  });
  ASSERT_TRUE(good.served_again()) << "the well-behaved client is not served at all";

  // Distinct tokens, each verified and refused; and distinct accepted ones, each remembered.
  std::vector<std::string> members;
  for (int i = 0; i < kMembers; ++i) {
    members.push_back(mint_gate_token(security, "member-" + std::to_string(i)));
  }
  std::atomic<int> wrong{0};
  std::mutex wrong_mutex;
  std::string first_wrong;
  std::vector<std::thread> flooders;
  for (int flooder = 0; flooder < kFlooders; ++flooder) {
    flooders.emplace_back([&, flooder] {
      const auto note = [&](const std::string& what) {
        std::lock_guard lock(wrong_mutex);
        if (++wrong == 1) first_wrong = what;
      };
      for (int i = 0; i < kForgedPerFlooder; ++i) {
        const std::string token =
            "forged-" + std::to_string(flooder) + "-" + std::to_string(i) + "-" + member;
        if (const int status = gated_status(api, token); status != 403) {
          note("forged token answered " + std::to_string(status));
        }
      }
      for (std::size_t i = static_cast<std::size_t>(flooder); i < members.size(); i += kFlooders) {
        if (const int status = gated_status(api, members[i]); status != 200) {
          note("member token answered " + std::to_string(status));
        }
      }
    });
  }
  for (auto& thread : flooders) thread.join();
  EXPECT_EQ(wrong.load(), 0) << first_wrong;
  EXPECT_TRUE(good.served_again()) << "not served after the flood";
  good.stop();
  for (const auto& fault : good.faults()) ADD_FAILURE() << "well-behaved client: " << fault;

  api.expect_clean_end(baseline);
}

}  // namespace
}  // namespace halvex::test_support::api_load
