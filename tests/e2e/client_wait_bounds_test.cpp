// Clients that hold a connection without ever finishing what they began, against the real
// executable (`halvex api`, which serves every listener kind at once): on each listener one client
// sends a byte now and then and never ends its request, line, frame or first bytes, and one sends
// requests and never reads a reply. Each is closed by the server within its bound, which the test
// lowers through the server's settings; a well-behaved client of every kind is served beside
// them; and once they are gone the server holds no more descriptors than before. What counts is
// that the connection is closed, never how long anything took.

#include "e2e/api_load_harness.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>

#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace halvex::test_support::client_waits {
namespace {

namespace bj = boost::json;
using api_load::LoadedApi;
using api_socket::Connection;
using api_socket::h2_frame;
using api_socket::kSignal;
using api_socket::kWsUpgrade;
using api_socket::ws_text_frame;
using namespace std::chrono_literals;

// The bounds the server is started with: every reply write, the first bytes, the HTTP API's
// request and the binary RPC's frame. The Neural API's plain line (a second or so for a trickle)
// and handshake step (5 s) keep their own.
const EnvChanges kShortBounds = {{"HALVEX_REPLY_WRITE_LIMIT_MS", "1500"},
                                 {"HALVEX_FIRST_BYTES_LIMIT_MS", "1500"},
                                 {"HALVEX_API_REQUEST_LIMIT_MS", "1500"},
                                 {"HALVEX_TARPC_FRAME_LIMIT_MS", "1500"}};

// How long a client that never reads keeps at it before the test calls its connection kept (a
// trickling client keeps at it for as long as its bytes last, 7 s and more): far past every bound
// above, on a loaded machine under the sanitizers.
constexpr std::chrono::seconds kHeldPatience{25};

constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// The preface and an empty SETTINGS frame: how an HTTP/2 client opens.
std::string h2_opening() { return std::string(kH2Preface) + h2_frame(0x4, 0, 0, {}); }

// A GET of /api/v1/health on `stream` (odd), its headers as literals without indexing.
std::string h2_get_health(std::uint32_t stream) {
  std::string block;
  block.push_back(static_cast<char>(0x82));  // :method GET
  block.push_back(static_cast<char>(0x86));  // :scheme http
  for (const auto& [index, value] :
       {std::pair<char, std::string_view>{4, "/api/v1/health"}, {1, "x"}}) {
    block.push_back(index);  // :path, :authority
    block.push_back(static_cast<char>(value.size()));
    block.append(value);
  }
  return h2_frame(0x1, 0x5, stream, block);  // HEADERS, END_STREAM | END_HEADERS
}

// A HealthRpc health check as one binary-RPC frame: Request, a 10 s deadline, no trace, id 0.
std::string tarpc_health_frame() {
  std::string message("\x00\x0A\x00", 3);
  message.append(16, '\0');
  message.append("\x00\x01\x00\x00", 4);
  return std::string("\x00\x00\x00", 3) + static_cast<char>(message.size()) + message;
}

// The start of a binary-RPC frame that announces `size` bytes; the bytes are the caller's.
std::string tarpc_frame_head(std::uint32_t size) {
  std::string head;
  for (int shift = 24; shift >= 0; shift -= 8) {
    head.push_back(static_cast<char>((size >> shift) & 0xFF));
  }
  return head;
}

const std::string kPad(600, 'x');

std::string tarpc_socket(const LoadedApi& api) {
  std::string socket = api.neural_api_socket();
  return socket.substr(0, socket.size() - std::string_view(".sock").size()) + ".tarpc.sock";
}

// What the server wrote to `peer` within the patience, until `enough` holds.
std::string read_for(Connection& peer, std::string_view wanted) {
  return peer.read_until(
      [wanted](std::string_view got) { return got.find(wanted) != std::string_view::npos; },
      api_load::kLoadPatience);
}

// One kind of listener: how a client reaches it, what it sends first, the bytes a trickling client
// then sends one at a time, every `every`, which never finish what they began (only pings finish,
// on HTTP/2), the requests a client that never reads sends (none where the listener writes nothing
// worth stalling on), a well-behaved client's visit (what went wrong, empty when it was served),
// and what the server says once it has taken the opening, which a client waits for before it
// sends more (the WebSocket's greeting: the session's own limits start with it).
struct ListenerKind {
  const char* name;
  std::function<std::optional<Connection>(const LoadedApi&)> connect;
  std::string opening;
  std::string trickled;
  std::chrono::milliseconds every = 50ms;
  std::function<std::string(int)> request = {};
  std::function<std::string(const LoadedApi&)> served = {};
  std::string_view opened = {};
};

// Connects as `kind` says and sends its opening: none when that fails.
std::optional<Connection> opened(const LoadedApi& api, const ListenerKind& kind) {
  auto peer = kind.connect(api);
  if (!peer || (!kind.opening.empty() && !peer->send(kind.opening))) return std::nullopt;
  if (!kind.opened.empty() && read_for(*peer, kind.opened).find(kind.opened) == std::string::npos) {
    return std::nullopt;
  }
  return peer;
}

std::optional<Connection> neural_api(const LoadedApi& api) {
  return Connection::open(api.neural_api_socket());
}
std::optional<Connection> sidecar(const LoadedApi& api) {
  return Connection::open(tarpc_socket(api));
}
std::optional<Connection> api_socket(const LoadedApi& api) {
  return Connection::open(api.api_socket());
}
// A small receive buffer makes a client that never reads push back on the server sooner.
std::optional<Connection> api_tcp(const LoadedApi& api) {
  return Connection::open_tcp(api.port(), 4096);
}

std::string neural_api_served(const LoadedApi& api) {
  auto client = LineClient::connect_unix(api.neural_api_socket());
  if (!client) return "no connection";
  auto answer = client->call("health", bj::object{}, api_load::kLoadPatience);
  if (!answer || !answer->as_object().contains("result")) return "no health result";
  return {};
}

std::string sidecar_served(const LoadedApi& api) {
  auto peer = sidecar(api);
  if (!peer || !peer->send(tarpc_health_frame())) return "no connection";
  const std::string reply = read_for(*peer, "halvex healthy");
  return reply.find("halvex healthy") == std::string::npos ? "no health reply" : "";
}

std::string http_served(std::optional<Connection> peer, std::string_view opening,
                        std::string_view request, std::string_view wanted) {
  if (!peer || !peer->send(std::string(opening) + std::string(request))) return "no connection";
  const std::string answer = read_for(*peer, wanted);
  return answer.find(wanted) == std::string::npos ? "not served: " + answer : "";
}

constexpr std::string_view kGetHealth = "GET /api/v1/health HTTP/1.1\r\nHost: x\r\n\r\n";

std::vector<ListenerKind> listener_kinds() {
  return {
      // Well within the line's silence limit of 100 ms, however loaded the machine.
      {"Neural API, plain", neural_api, "",
       R"({"jsonrpc":"2.0","method":"health","params":{"pad":")" + kPad, 20ms,
       [](int) { return std::string(R"({"jsonrpc":"2.0","method":"health","id":1})") + "\n"; },
       neural_api_served},
      {"Neural API, secure", neural_api, std::string(kSignal),
       R"({"protocol":"zrqn","version":1,"client_ephemeral_pub":")" + kPad},
      {"binary-RPC sidecar", sidecar, tarpc_health_frame(), tarpc_frame_head(6000) + kPad, 50ms,
       [](int) { return tarpc_health_frame(); }, sidecar_served},
      {"HTTP/1.1", api_tcp, "", "GET /api/v1/health HTTP/1.1\r\nHost: x\r\nX-Pad: " + kPad, 50ms,
       [](int) { return std::string(kGetHealth); },
       [](const LoadedApi& api) {
         return http_served(api_tcp(api), "", kGetHealth, R"("status":"healthy")");
       }},
      {"HTTP/2", api_tcp, h2_opening(),
       // Pings, and nothing else: they must not keep the connection.
       [] {
         std::string pings;
         for (int i = 0; i < 40; ++i) pings += h2_frame(0x6, 0, 0, std::string(8, '\0'));
         return pings;
       }(),
       50ms, [](int i) { return h2_get_health(2 * static_cast<std::uint32_t>(i) + 1); },
       [](const LoadedApi& api) {
         return http_served(api_tcp(api), h2_opening(), h2_get_health(1), R"("status":"healthy")");
       }},
      {"raw JSON-RPC", api_socket, std::string(kSignal) + "{",
       R"("jsonrpc":"2.0","method":"health","pad":")" + kPad, 50ms,
       [](int) { return std::string(R"({"jsonrpc":"2.0","method":"health","id":1})") + "\n"; },
       [](const LoadedApi& api) { return api_load::raw_health_fault(api.api_socket()); }},
      // A message that announces ten times what is sent of it.
      {"WebSocket", api_tcp, std::string(kWsUpgrade),
       ws_text_frame(std::string(10 * kPad.size(), 'x')).substr(0, 8 + kPad.size()), 50ms,
       // A long id, which each answer carries back, so that the answers a client never reads
       // fill what the server writes into after a few of them, however slowly it is let run.
       [](int) {
         return ws_text_frame(R"({"jsonrpc":"2.0","id":")" + std::string(4000, 'i') +
                              R"(","method":"events.list_subscriptions"})");
       },
       [](const LoadedApi& api) {
         return http_served(api_tcp(api), "", kWsUpgrade, "connection.established");
       },
       "connection.established"},
      // The signal, which the socket takes in one read, then the preface a byte at a time, far
      // slower than the first-bytes bound takes all of it.
      {"API socket, first bytes",
       api_socket,
       std::string(kSignal),
       std::string(kH2Preface),
       300ms,
       {},
       [](const LoadedApi& api) {
         return http_served(api_socket(api), kSignal, kGetHealth, R"("status":"healthy")");
       }},
  };
}

// What is wrong with how the server treated a client that trickles `kind`'s bytes: empty when it
// closed the connection while they were still coming (once they stop, any server may close a
// silent client).
std::string trickler_fault(const LoadedApi& api, const ListenerKind& kind) {
  auto peer = opened(api, kind);
  if (!peer) return "no connection";
  for (const char byte : kind.trickled) {
    // What the server says meanwhile (a greeting, settings, pongs) is read and dropped.
    if (peer->closed_now() || !peer->send(std::string_view(&byte, 1))) return {};
    std::this_thread::sleep_for(kind.every);
  }
  return peer->closed_now() ? "" : "kept while it trickled";
}

// The same for a client that sends `kind`'s requests without ever reading a reply: empty when
// the server closed the connection once its writes had to wait.
std::string non_reader_fault(const LoadedApi& api, const ListenerKind& kind) {
  auto peer = opened(api, kind);
  if (!peer) return "no connection";
  // Requests as fast as the server takes them, for as long as the patience lasts: its replies
  // pile up unread until its own writes stall, however slowly a loaded machine lets it read. A
  // server that closed its end while replies it wrote still wait unread answers the next bytes
  // with a reset; one that takes nothing more for a while is watched for its close.
  int sent = 0;
  const auto deadline = std::chrono::steady_clock::now() + kHeldPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    if (peer->hung_up()) return {};
    if (!peer->send_within(kind.request(sent++), 200ms) && peer->hangs_up_within(200ms)) {
      return {};
    }
  }
  return "kept while it never read";
}

TEST(ClientWaitBounds, TricklingAndNonReadingClientsAreClosedAndOthersServedOnEveryListener) {
  LoadedApi api(false, kShortBounds);
  ASSERT_TRUE(api.ready()) << "halvex did not come up:\n" << api.log();
  const auto kinds = listener_kinds();
  for (const auto& kind : kinds) {
    if (kind.served) {
      ASSERT_EQ(kind.served(api), "") << kind.name << " before\n" << api.log();
    }
  }
  const long baseline = api.resting_descriptors();

  std::vector<std::future<std::string>> trickling;
  std::vector<std::future<std::string>> non_reading;
  for (const auto& kind : kinds) {
    trickling.push_back(
        std::async(std::launch::async, [&api, &kind] { return trickler_fault(api, kind); }));
    if (kind.request) {
      non_reading.push_back(
          std::async(std::launch::async, [&api, &kind] { return non_reader_fault(api, kind); }));
    }
  }
  // Beside them, a well-behaved client of every kind is served.
  for (const auto& kind : kinds) {
    if (kind.served) {
      EXPECT_EQ(kind.served(api), "") << kind.name << " beside the others";
    }
  }
  std::size_t next_non_reader = 0;
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    EXPECT_EQ(trickling[i].get(), "") << kinds[i].name << ": a client that trickles";
    if (kinds[i].request) {
      EXPECT_EQ(non_reading[next_non_reader++].get(), "")
          << kinds[i].name << ": a client that never reads";
    }
  }
  for (const auto& kind : kinds) {
    if (kind.served) {
      EXPECT_EQ(kind.served(api), "") << kind.name << " after";
    }
  }
  api.expect_clean_end(baseline);
}

}  // namespace
}  // namespace halvex::test_support::client_waits
