// bench_provider: a provider that answers from memory, so that a load run measures halvex and
// not the provider behind it.
//
//   bench_provider --socket PATH [--threads N]
//
// It serves newline-delimited JSON-RPC on a Unix socket, any number of requests in flight per
// connection (answered in order), on one io_context run by N threads:
//   "crypto.sign" / "sign_ed25519"        a fixed signature of the usual shape
//   "health"                              {"status":"healthy"}
//   "capabilities.list"                   {"capabilities":["bench"]}
//   anything else                         error -32601
// A connection may begin with the two-byte connection signal (0xEC 0x01); it is skipped, so a
// caller that sends it is served like one that does not. SIGINT or SIGTERM stops the provider and
// removes its socket file.
#include "base/json/read.hpp"
#include "base/json/write.hpp"
#include "core/ipc/listener.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace bjson = boost::json;

// A request line longer than this ends the connection: the provider is ours, its callers too,
// but a bound keeps a confused caller from growing the buffer without end.
constexpr std::size_t kMaxLineBytes = 1024 * 1024;
constexpr std::size_t kReadChunkBytes = 16 * 1024;

// 64 bytes of signature in base64, the size an Ed25519 signature has.
constexpr std::string_view kSignature =
    "c2lnbmF0dXJlLWJ5dGVzLWZvci10aGUtYmVuY2gtcHJvdmlkZXItMDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlh"
    "YmNkZWY=";
constexpr std::string_view kPublicKey = "YmVuY2gtcHJvdmlkZXItcHVibGljLWtleS0wMTIzNDU2Nzg5YQ==";

// Appends the reply to one request line; a line that is not a request gets the parse error.
void answer_line(std::string_view line, std::string& out) {
  auto value = halvex::json::read(line);
  if (!value || !value->is_object()) {
    out.append(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})");
    out.push_back('\n');
    return;
  }
  const auto& request = value->get_object();
  const bjson::value* id = request.if_contains("id");
  const bjson::value* method = request.if_contains("method");
  // A notification gets no answer.
  if (id == nullptr) return;
  out.append(R"({"jsonrpc":"2.0","id":)");
  halvex::json::write(out, *id);
  const std::string_view name =
      method != nullptr && method->is_string() ? std::string_view(method->get_string()) : "";
  if (name == "crypto.sign" || name == "sign_ed25519") {
    out.append(R"(,"result":{"algorithm":"ed25519","signature":")");
    out.append(kSignature);
    out.append(R"(","public_key":")");
    out.append(kPublicKey);
    out.append(R"("}})");
  } else if (name == "health") {
    out.append(R"(,"result":{"status":"healthy"}})");
  } else if (name == "capabilities.list") {
    out.append(R"(,"result":{"capabilities":["bench"]}})");
  } else {
    out.append(R"(,"error":{"code":-32601,"message":"Method not found: )");
    std::string quoted;
    halvex::json::write_string(quoted, name);
    out.append(quoted.substr(1, quoted.size() - 2));
    out.append(R"("}})");
  }
  out.push_back('\n');
}

asio::awaitable<void> serve(halvex::core::ipc::IpcStream stream) {
  std::string pending;
  std::string replies;
  std::vector<char> chunk(kReadChunkBytes);
  bool first = true;
  for (;;) {
    auto got = co_await stream.read_some(asio::buffer(chunk));
    if (!got || *got == 0) co_return;
    pending.append(chunk.data(), *got);
    if (first && pending.size() >= 2) {
      first = false;
      if (static_cast<unsigned char>(pending[0]) == 0xEC && pending[1] == '\x01') {
        pending.erase(0, 2);
      }
    }
    // Every complete line read so far is answered in one write.
    std::size_t start = 0;
    replies.clear();
    for (;;) {
      const auto newline = pending.find('\n', start);
      if (newline == std::string::npos) break;
      const std::string_view line(pending.data() + start, newline - start);
      if (line.find_first_not_of(" \t\r") != std::string_view::npos) answer_line(line, replies);
      start = newline + 1;
    }
    pending.erase(0, start);
    if (pending.size() > kMaxLineBytes) co_return;
    if (replies.empty()) continue;
    const std::array<asio::const_buffer, 1> buffers{asio::buffer(replies)};
    const auto written = co_await stream.write_all(buffers);
    if (written.error) co_return;
  }
}

asio::awaitable<void> accept_loop(asio::io_context& io, std::filesystem::path path, bool* bound) {
  auto listener = co_await halvex::core::ipc::IpcListener::bind(path);
  if (!listener) {
    fmt::print(stderr, "bench_provider: {}\n", listener.error().message());
    io.stop();
    co_return;
  }
  *bound = true;
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto stream = co_await listener->accept();
    if (!stream) {
      // Out of descriptors, say: the next accept may succeed once a connection has closed.
      asio::steady_timer pause(executor, std::chrono::milliseconds(10));
      co_await pause.async_wait(asio::use_awaitable);
      continue;
    }
    asio::co_spawn(executor, serve(std::move(*stream)), asio::detached);
  }
}

int usage() {
  fmt::print(stderr, "usage: bench_provider --socket PATH [--threads N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path socket;
  unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1U, 4U);
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--socket" && i + 1 < argc) {
      socket = argv[++i];
    } else if (arg == "--threads" && i + 1 < argc) {
      threads = static_cast<unsigned>(std::max(1, std::atoi(argv[++i])));
    } else {
      return usage();
    }
  }
  if (socket.empty()) return usage();

  asio::io_context io(static_cast<int>(threads));
  bool bound = false;
  asio::co_spawn(io, accept_loop(io, socket, &bound), asio::detached);
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) { io.stop(); });

  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  io.run();
  for (auto& thread : pool) thread.join();
  if (bound) {
    std::error_code ignored;
    std::filesystem::remove(socket, ignored);
  }
  return bound ? 0 : 1;
}
