// Any byte string as the first bytes of a connection, on the API socket (after its kavrel signal)
// and on TCP: once decided, more bytes never change the decision; HTTP/2 is chosen exactly when the
// whole client preface came and raw JSON-RPC exactly when the first byte opens a JSON value; only
// a proper prefix of the preface waits for more.
#include "servers/api/first_bytes.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace api = halvex::api;
using api::ConnectionProtocol;

namespace {

void check(std::string_view bytes, ConnectionProtocol (*protocol_of)(std::string_view),
           bool raw_allowed) {
  // The bytes as they might come, one read after another.
  ConnectionProtocol decided = ConnectionProtocol::Undecided;
  for (std::size_t length = 0; length <= bytes.size(); ++length) {
    const std::string_view seen = bytes.substr(0, length);
    const ConnectionProtocol now = protocol_of(seen);
    if (decided != ConnectionProtocol::Undecided && now != decided) std::abort();
    decided = now;
    const bool preface = seen.starts_with(api::kHttp2Preface);
    const bool raw = raw_allowed && !seen.empty() && (seen[0] == '{' || seen[0] == '[');
    if ((now == ConnectionProtocol::RawJsonRpc) != raw) std::abort();
    if (!raw && (now == ConnectionProtocol::Http2) != preface) std::abort();
    if (now == ConnectionProtocol::Undecided &&
        (seen.size() >= api::kHttp2Preface.size() || !api::kHttp2Preface.starts_with(seen))) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  check(bytes, &api::tcp_protocol, false);
  if (api::has_kavrel_signal(bytes)) {
    const auto tier = static_cast<unsigned char>(bytes[0]);
    if (tier < 0xEC || tier > 0xEE) std::abort();
    check(bytes.substr(2), &api::socket_protocol, true);
  } else if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) >= 0xEC &&
             static_cast<unsigned char>(bytes[0]) <= 0xEE) {
    std::abort();
  }
  return 0;
}
